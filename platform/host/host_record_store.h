// The host's store of the registrar's records.
//
// Each record the registrar raises holds one "sess" element. The store keeps
// the newest element per account and Call-ID, drops a session once a record
// says it ended (every contact expired, or none left), and writes the whole
// set as one document:
//   <reg>
//   <sess .../>            one element a line, in the order first seen
//   </reg>
// Every change is written to a temporary file in the same folder, flushed
// to disk and renamed over the old one, so a crash leaves the old or the new
// document, never half of one. The file is readable by its owner only.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class host_record_store_t {
 public:
  // Reads what a previous run stored (a missing file is an empty store).
  // False with error set when the file exists and cannot be read.
  bool open(const std::string& path, std::string& error);

  // Takes one record (UTF-8); false when it holds no session element or the
  // document cannot be written (error says why).
  bool save(const std::string& record, std::string& error);

  // The stored document.
  std::string document() const;
  size_t size() const;
  const std::string& path() const { return path_; }

 private:
  struct entry_t {
    std::string account;
    std::string call_id;
    std::string element;  // one "sess" element, as written
  };
  // Under lock_.
  bool write_locked(std::string& error) const;
  std::string document_locked() const;

  mutable std::mutex lock_;
  std::string path_;
  std::vector<entry_t> entries_;
};
