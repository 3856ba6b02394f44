/*
 * Holds the live registrar sessions in memory and mirrors them to one file. Both the stored file
 * and each new record go through sessions_of, which cuts the text into elements and decides
 * whether each session has ended. open fills the set and remembers the path, so it has to come
 * before the first save; save merges a record and rewrites the whole document. One mutex covers
 * both the set and the file writing, so saves from several threads reach the disk one after
 * another.
 */
#include "host_record_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hal_xml.h"

namespace {

struct session_t {
  std::string account;
  std::string call_id;
  std::string element;
  // A session counts as ended until a contact with a life left is found, so an element without
  // contacts is ended too.
  bool ended = true;
};

// The "sess" elements of a text: each is cut out verbatim (the registrar's
// writer escapes every '<' inside values, so the next "<sess" begins the
// next element) and read for its keys and expiries.
std::vector<session_t> sessions_of(const std::string& text) {
  std::vector<session_t> out;
  size_t start = text.find("<sess");
  while (start != std::string::npos) {
    size_t next = text.find("<sess", start + 5);
    size_t end = text.find("</sess>", start);
    size_t stop;
    // The closing tag belongs to this element only if it comes before the next "<sess"; otherwise
    // it closes a later one, and this element must be of the "/>" form.
    if (end != std::string::npos && (next == std::string::npos || end < next)) {
      stop = end + 7;
    } else {
      // A "sess" without content ends with "/>".
      const size_t close = text.find("/>", start);
      // An element that is not closed before the next one begins ends the scan; the sessions found
      // so far are still returned.
      if (close == std::string::npos || (next != std::string::npos && close > next)) break;
      stop = close + 2;
    }
    session_t session;
    session.element = text.substr(start, stop - start);
    xml_reader_t reader(session.element);
    while (reader.read()) {
      if (reader.is_start_element("sess")) {
        const char* acc = reader.get_attribute_utf8("acc");
        const char* cid = reader.get_attribute_utf8("cid");
        session.account = acc != nullptr ? acc : "";
        session.call_id = cid != nullptr ? cid : "";
      } else if (reader.is_start_element("cont")) {
        const char* expires = reader.get_attribute_utf8("expires");
        // One contact that is not at "0" keeps the session alive. A contact without an expires
        // attribute does not count as live.
        if (expires != nullptr && std::strcmp(expires, "0") != 0) session.ended = false;
      }
    }
    // An element that fails to parse or names no account is skipped, since the account is half of
    // the key that entries are matched by.
    if (!reader.has_error() && !session.account.empty()) out.push_back(std::move(session));
    start = text.find("<sess", stop);
  }
  return out;
}

}  // namespace

bool host_record_store_t::open(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  path_ = path;
  entries_.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // A missing file is the normal first run; any other failure is reported, with the set already
    // emptied.
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  for (session_t& session : sessions_of(text.str())) {
    if (session.ended) continue;
    entries_.push_back(entry_t{session.account, session.call_id, std::move(session.element)});
  }
  return true;
}

bool host_record_store_t::save(const std::string& record, std::string& error) {
  std::vector<session_t> sessions = sessions_of(record);
  if (sessions.empty()) {
    error = "the record holds no session";
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (session_t& session : sessions) {
    auto found = entries_.begin();
    for (; found != entries_.end(); ++found)
      if (found->account == session.account && found->call_id == session.call_id) break;
    // An ended session that was never stored is no error. A live one replaces its old element in
    // place, which keeps the order of the document.
    if (session.ended) {
      if (found != entries_.end()) entries_.erase(found);
    } else if (found != entries_.end()) {
      found->element = std::move(session.element);
    } else {
      entries_.push_back(entry_t{session.account, session.call_id, std::move(session.element)});
    }
  }
  // If writing fails, the set in memory keeps the change, and the next save that succeeds writes
  // it along with its own.
  return write_locked(error);
}

std::string host_record_store_t::document_locked() const {
  std::string text = "<reg>\n";
  for (const entry_t& entry : entries_) text += entry.element + "\n";
  text += "</reg>\n";
  return text;
}

std::string host_record_store_t::document() const {
  std::lock_guard<std::mutex> guard(lock_);
  return document_locked();
}

size_t host_record_store_t::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

bool host_record_store_t::write_locked(std::string& error) const {
  const std::string text = document_locked();
  const std::string temporary = path_ + ".tmp";
  auto fail = [&](const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
  };
  // The temporary sits beside the target because rename works only within one file system. The
  // mode is given at creation, so the file is at no time open to others.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(temporary);
  // A temporary left by an older run may carry other bits.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return fail(temporary);
  }
  size_t written = 0;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // the bytes already accepted.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(temporary);
    }
    written += static_cast<size_t>(n);
  }
  // The data has to be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail(temporary);
  }
  if (::close(fd) != 0) return fail(temporary);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return fail(path_);
  // The rename itself lasts once the folder is on disk.
  const size_t slash = path_.rfind('/');
  // "/var/reg.xml" gives "/var", "/reg.xml" gives "/" and a bare "reg.xml" gives the current
  // folder.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new document is in place, so a folder that cannot be opened or flushed does not
  // turn the save into a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}
