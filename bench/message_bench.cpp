// Parse and print of the same SIP messages with this stack and, when they
// were found at configure time, Sofia-SIP and libosip2; for this stack alone
// also the deep copy of a parsed message and the making of its transaction
// id. Each benchmark reports the time per message (counter s_per_msg); a
// table of the figures and of the peers' times over this stack's is printed
// at the end (to stderr when another output format was asked for).
//
// Every library's parse and print is checked once, outside the timed loops,
// on every message of a workload; a library that refuses a fixture is
// skipped with the reason instead of being timed on a failing path, and a
// corpus message that any library refuses is left out of the mix.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "message_peers.h"
#include "sip_message.h"
#include "sip_packet.h"
#include "sip_transaction_id.h"

namespace {

using bench::message_library_t;

// ----------------------------------------------------------- this stack

// The receive path of the UDP transport: the datagram copied into a packet
// and split, the message built from the packet, the packet dropped.
SIPMessage* stack_receive(const char* data, size_t length) {
  // The unique_ptr frees the packet on each way out, so the caller owns just the returned message.
  // A failed create and a refused datagram both come back as null.
  std::unique_ptr<sip_packet_t> packet(sip_packet_t::create(true));
  if (packet == nullptr || !packet->parse_datagram_copy(data, static_cast<int>(length))) return nullptr;
  return new SIPMessage(*packet);
}

// The handle is a SIPMessage behind a void pointer; stack_print and stack_release cast it back to
// that type, so they must be given nothing else. A refused datagram gives null here, which
// stack_print would dereference, so callers run the check first.
void* stack_parse(const char* data, size_t length) { return stack_receive(data, length); }

// Just the length leaves the function. The temporary string dies at the end of the statement, so
// the cost of freeing it is part of a timed print.
size_t stack_print(void* message) { return static_cast<SIPMessage*>(message)->AsString().GetLength(); }

void stack_release(void* message) { delete static_cast<SIPMessage*>(message); }

// Goes through the same stack_receive as the timed parse, then adds the IsValid test, which the
// timed path does not run.
bool stack_check(const std::string& bytes, std::string& printed, std::string& error) {
  std::unique_ptr<SIPMessage> message(stack_receive(bytes.data(), bytes.size()));
  if (message == nullptr) {
    error = "parse_datagram_copy refused the datagram";
    return false;
  }
  if (!message->IsValid(TRUE)) {
    error = "message not valid after parsing";
    return false;
  }
  printed = message->AsString().str();
  if (printed.empty()) {
    error = "AsString gave nothing";
    return false;
  }
  return true;
}

// The initializers follow the field order of message_library_t: name, check, parse, print,
// release.
const message_library_t kStack{"stack", stack_check, stack_parse, stack_print, stack_release};

// This stack must stay first: print_table divides the time of every later entry by that of entry
// 0. The peers follow in a fixed order, each present when its macro is defined.
std::vector<const message_library_t*> libraries() {
  std::vector<const message_library_t*> all{&kStack};
#ifdef BENCH_HAVE_SOFIA_SIP
  all.push_back(&bench::sofia_library());
#endif
#ifdef BENCH_HAVE_OSIP2
  all.push_back(&bench::osip_library());
#endif
#ifdef BENCH_HAVE_PJSIP
  all.push_back(&bench::pjsip_library());
#endif
  return all;
}

// ------------------------------------------------------------ workloads

struct workload_t {
  // Middle part of the benchmark names, as in "parse/invite/stack". The name "rfc4475" also
  // selects the workload that keep_common_messages narrows.
  std::string name;
  // Runs parallel to messages: check_workload and keep_common_messages use one index for both, so
  // the two must grow together.
  std::vector<std::string> names;     // one per message, for error texts
  std::vector<std::string> messages;  // the bytes every library gets
};

// Binary mode keeps the CRLF line ends as they are in the file. If the file cannot be opened, out
// is left untouched; an empty file counts as a success with empty text.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// The files the corpus README gives the verdict "valid", in its order.
std::vector<std::string> valid_corpus_files(const std::string& readme) {
  std::vector<std::string> files;
  std::istringstream lines(readme);
  std::string line;
  while (std::getline(lines, line)) {
    // Rows of the README's table start with a pipe and a space; prose and blank lines are passed
    // over.
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    // Dropping the leading pipe makes the first column cell 0. For example "| a.dat | x | y |
    // valid |" gives the four cells "a.dat", "x", "y" and "valid"; the closing pipe adds no fifth
    // one.
    std::istringstream row(line.substr(1));
    while (std::getline(row, cell, '|')) {
      // Trims the padding spaces. A blank cell is kept as an empty string, so the columns after it
      // keep their index.
      const size_t first = cell.find_first_not_of(' ');
      const size_t last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
    }
    // The size test comes before the subtraction of 4, which would wrap around on a shorter name.
    // The verdict is matched at the start of the cell, so "valid (note)" is taken and "invalid" is
    // not.
    if (cells.size() >= 4 && cells[0].size() > 4 && cells[0].compare(cells[0].size() - 4, 4, ".dat") == 0 &&
        cells[3].rfind("valid", 0) == 0)
      files.push_back(cells[0]);
  }
  return files;
}

std::vector<workload_t> load_workloads() {
  std::vector<workload_t> workloads;
  // Each pair holds the short label used in benchmark names and the file it is read from.
  const struct {
    const char* name;
    const char* file;
  } fixtures[] = {{"invite", "invite944.sip"}, {"register", "register.sip"}, {"ok200", "ok200.sip"}};
  for (const auto& fixture : fixtures) {
    // Starts with one name and one empty message, so that read_file has an element 0 to fill and
    // both vectors have the same length.
    workload_t workload{fixture.name, {fixture.file}, {std::string()}};
    const std::string path = std::string(BENCH_FIXTURES_DIR) + "/" + fixture.file;
    if (!read_file(path, workload.messages[0])) {
      std::fprintf(stderr, "message_bench: cannot read %s\n", path.c_str());
      // An unreadable fixture costs just its own workload; the others are still loaded.
      continue;
    }
    workloads.push_back(std::move(workload));
  }

  const std::string corpus = std::string(SHARED_CORPUS_DIR) + "/rfc4475";
  std::string readme;
  // Without the README there are no verdicts to choose files by, so the fixtures read so far are
  // returned alone.
  if (!read_file(corpus + "/README.md", readme)) {
    std::fprintf(stderr, "message_bench: no corpus at %s, the RFC 4475 mix is skipped\n", corpus.c_str());
    return workloads;
  }
  workload_t mix{"rfc4475", {}, {}};
  for (const std::string& file : valid_corpus_files(readme)) {
    std::string bytes;
    if (!read_file(corpus + "/" + file, bytes)) {
      std::fprintf(stderr, "message_bench: cannot read %s/%s\n", corpus.c_str(), file.c_str());
      continue;
    }
    // Both vectors are extended after the read has succeeded, which keeps each name at the index
    // of its message.
    mix.names.push_back(file);
    mix.messages.push_back(std::move(bytes));
  }
  if (!mix.messages.empty()) workloads.push_back(std::move(mix));
  return workloads;
}

// Empty when the library parses and prints every message of the workload.
std::string check_workload(const message_library_t& library, const workload_t& workload) {
  // Goes on after a refusal, so the text names each refused message with its reason, joined as
  // "a.dat: reason; b.dat: reason".
  std::string failures;
  for (size_t i = 0; i < workload.messages.size(); ++i) {
    std::string printed;
    std::string error;
    if (!library.check(workload.messages[i], printed, error))
      failures += (failures.empty() ? "" : "; ") + workload.names[i] + ": " + error;
  }
  return failures;
}

// The mix keeps the messages every library takes, so that all are timed on
// the same bytes; what was dropped, and by whom, goes to the notes.
void keep_common_messages(workload_t& mix, const std::vector<const message_library_t*>& all,
                          std::vector<std::string>& notes) {
  // Must run before check_workload is applied to the mix: there, a single refused message makes a
  // library's benchmarks skip the whole workload.
  workload_t kept{mix.name, {}, {}};
  for (size_t i = 0; i < mix.messages.size(); ++i) {
    std::string refused;
    // Asks the remaining libraries even after one has refused, so that the note lists them all.
    for (const message_library_t* library : all) {
      std::string printed;
      std::string error;
      if (!library->check(mix.messages[i], printed, error))
        refused += std::string(refused.empty() ? "" : "; ") + library->name + " (" + error + ")";
    }
    if (refused.empty()) {
      kept.names.push_back(mix.names[i]);
      kept.messages.push_back(mix.messages[i]);
    } else {
      notes.push_back(mix.name + ": " + mix.names[i] + " left out, refused by " + refused);
    }
  }
  notes.push_back(mix.name + ": " + std::to_string(kept.messages.size()) + " of " +
                  std::to_string(mix.messages.size()) + " valid messages timed");
  // Replaces the contents in place, so the workload keeps its position in the caller's vector.
  mix = std::move(kept);
}

// Call it after the timed loop, when the iteration count is final. per_iteration is the number of
// messages one iteration went through.
void count_messages(benchmark::State& state, size_t per_iteration) {
  const double count = static_cast<double>(per_iteration);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
  // The flags turn the count into messages per second over all iterations and then invert it to
  // seconds per message. With 5 messages and 1000 iterations in 0.01 s, that is 0.01 / 5000 =
  // 2e-6.
  state.counters["s_per_msg"] =
      benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ------------------------------------------------------------ benchmarks

void bench_parse_print(benchmark::State& state, const message_library_t* library, const workload_t* workload,
                       const std::string* failure) {
  // The loop below does not test for null, so this early return is what keeps a refused message
  // from reaching print and release.
  if (!failure->empty()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  // One iteration is a pass over the whole workload, not one message; count_messages divides that
  // out again.
  for (auto _ : state) {
    for (const std::string& bytes : workload->messages) {
      void* message = library->parse(bytes.data(), bytes.size());
      benchmark::DoNotOptimize(library->print(message));
      library->release(message);
    }
  }
  count_messages(state, workload->messages.size());
}

void bench_parse(benchmark::State& state, const message_library_t* library, const workload_t* workload,
                 const std::string* failure) {
  if (!failure->empty()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  for (auto _ : state) {
    for (const std::string& bytes : workload->messages) {
      void* message = library->parse(bytes.data(), bytes.size());
      // The release that follows is inside the loop as well, so the parse figure includes
      // destroying the message.
      benchmark::DoNotOptimize(message);
      library->release(message);
    }
  }
  count_messages(state, workload->messages.size());
}

// Printing messages parsed before the loop.
void bench_print(benchmark::State& state, const message_library_t* library, const workload_t* workload,
                 const std::string* failure) {
  if (!failure->empty()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  // Holds the handles across all iterations. They are parsed before the timed loop and released
  // after it, so neither cost enters the print figure.
  std::vector<void*> parsed;
  for (const std::string& bytes : workload->messages) parsed.push_back(library->parse(bytes.data(), bytes.size()));
  for (auto _ : state) {
    // The same handle is printed again in each iteration, so a library's print must leave its
    // message usable and do the full work every time.
    for (void* message : parsed) benchmark::DoNotOptimize(library->print(message));
  }
  for (void* message : parsed) library->release(message);
  count_messages(state, workload->messages.size());
}

// Gives typed, owned messages in workload order for the benchmarks that need a SIPMessage itself.
// A refused datagram would leave a null entry, so callers test the failure text first.
std::vector<std::unique_ptr<SIPMessage>> stack_parse_all(const workload_t& workload) {
  std::vector<std::unique_ptr<SIPMessage>> parsed;
  for (const std::string& bytes : workload.messages)
    parsed.emplace_back(stack_receive(bytes.data(), bytes.size()));
  return parsed;
}

void bench_copy(benchmark::State& state, const workload_t* workload, const std::string* failure) {
  if (!failure->empty()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  // Parsed outside the timed loop and freed when the function returns.
  const auto parsed = stack_parse_all(*workload);
  for (auto _ : state) {
    for (const auto& message : parsed) {
      // The copy is destroyed at the end of each inner pass, so the figure covers building and
      // tearing down.
      SIPMessage copy(*message);
      benchmark::DoNotOptimize(copy);
    }
  }
  count_messages(state, workload->messages.size());
}

void bench_transaction_id(benchmark::State& state, const workload_t* workload, const std::string* failure) {
  if (!failure->empty()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  const auto parsed = stack_parse_all(*workload);
  for (auto _ : state) {
    for (const auto& message : parsed) {
      // Built anew from the parsed message on each pass; its destruction is timed too.
      TransactionId id(*message);
      benchmark::DoNotOptimize(id);
    }
  }
  count_messages(state, workload->messages.size());
}

// ------------------------------------------------------------- summary

// Passes everything to the reporter the flags chose and keeps the time per
// message of each run, then prints the table.
class summary_reporter_t : public benchmark::BenchmarkReporter {
 public:
  // Takes ownership of the inner reporter. to_stderr must be true when that reporter writes JSON
  // to stdout, or the table would end up inside the JSON.
  summary_reporter_t(std::unique_ptr<benchmark::BenchmarkReporter> inner, bool to_stderr)
      : inner_(std::move(inner)), to_stderr_(to_stderr) {}

  // The inner reporter's answer decides whether the benchmarks go ahead.
  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }

  // May be called several times for one benchmark, with plain runs and with aggregates. The cell
  // settles on the "min" aggregate if there is one, otherwise on the last plain run.
  void ReportRuns(const std::vector<Run>& runs) override {
    inner_->ReportRuns(runs);
    for (const Run& run : runs) {
      // This is the name given at registration, and print_table builds the same
      // "operation/workload/library" key to find the cell.
      const std::string& name = run.run_name.function_name;
      // With repetitions, the fastest one: the others met more of the
      // machine's other load.
      const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      // Mean, median and the other aggregates are dropped; they would otherwise overwrite the time
      // with a different statistic.
      if (run.run_type == Run::RT_Aggregate && !best) continue;
      cell_t& cell = cells_[name];
      // Once the minimum is stored, a plain run that arrives later must not replace it.
      if (cell.best && !best) continue;
      cell.best = best;
      // Set from the aggregate alone, so it stays 0 without repetitions and the table heading
      // leaves out "best of".
      if (best) repetitions_ = run.repetitions;
      if (run.error_occurred) {
        cell.error = run.error_message;
        cell.seconds = -1;
        continue;
      }
      // A good run clears the error of an earlier one, since print_table looks at the error before
      // the time.
      cell.error.clear();
      const auto found = run.counters.find("s_per_msg");
      if (found != run.counters.end()) cell.seconds = found->second.value;
    }
  }

  // The inner reporter finishes its own output first, so the table comes after it.
  void Finalize() override {
    inner_->Finalize();
    std::ostream& out = to_stderr_ ? std::cerr : std::cout;
    print_table(out);
  }

  void add_note(const std::string& note) { notes_.push_back(note); }

  // Rows appear in the order they are added. The libraries listed are those the operation was
  // registered for; the other columns show "-".
  void add_row(const std::string& operation, const std::string& workload, std::vector<std::string> libraries) {
    rows_.push_back({operation, workload, std::move(libraries)});
  }

 private:
  struct cell_t {
    // Negative means no time was recorded, and print_table then shows "-".
    double seconds = -1;
    bool best = false;
    std::string error;
  };
  struct row_t {
    std::string operation;
    std::string workload;
    std::vector<std::string> libraries;
  };

  void print_table(std::ostream& out) const {
    const auto all = libraries();
    char line[256];
    out << "\nns per message";
    if (repetitions_ > 1) out << ", best of " << repetitions_ << " repetitions";
    out << " (peer/stack above 1: this stack is faster)\n";
    std::snprintf(line, sizeof(line), "%-15s %-9s", "operation", "message");
    std::string header = line;
    for (const message_library_t* library : all) {
      std::snprintf(line, sizeof(line), " %10s", library->name);
      header += line;
    }
    // Starts at 1 because entry 0 is this stack, the divisor of each ratio.
    for (size_t i = 1; i < all.size(); ++i) {
      std::snprintf(line, sizeof(line), " %12s", (std::string(all[i]->name) + "/stack").c_str());
      header += line;
    }
    out << header << "\n";
    std::vector<std::string> errors;
    for (const row_t& row : rows_) {
      // A row is printed if at least one of its libraries left a cell, even one that holds an
      // error.
      bool ran = false;
      for (const std::string& name : row.libraries)
        ran = ran || cells_.count(row.operation + "/" + row.workload + "/" + name) != 0;
      if (!ran) continue;  // filtered out
      std::snprintf(line, sizeof(line), "%-15s %-9s", row.operation.c_str(), row.workload.c_str());
      std::string text = line;
      std::vector<double> ns;
      for (const message_library_t* library : all) {
        // Tells apart libraries the row does not cover: for "copy" just the stack is listed, so
        // the peers are not even looked up.
        bool listed = false;
        for (const std::string& name : row.libraries) listed = listed || name == library->name;
        const std::string name = row.operation + "/" + row.workload + "/" + library->name;
        const auto found = listed ? cells_.find(name) : cells_.end();
        double value = -1;
        const char* missing = "-";  // not run
        if (found != cells_.end()) {
          if (found->second.error.empty()) {
            // Seconds to nanoseconds: 2.5e-6 becomes 2500. The -1 of an empty cell stays negative
            // and so prints as missing.
            value = found->second.seconds * 1e9;
          } else {
            missing = "skipped";
            // The reason is too long for a column, so it is saved and printed below the table.
            errors.push_back(name + ": " + found->second.error);
          }
        }
        ns.push_back(value);
        if (value >= 0)
          std::snprintf(line, sizeof(line), " %10.0f", value);
        else
          std::snprintf(line, sizeof(line), " %10s", missing);
        text += line;
      }
      for (size_t i = 1; i < ns.size(); ++i) {
        // Both times must be positive, which also rules out a division by zero. With 2000 ns for
        // the stack and 5000 ns for the peer, the column shows 2.50.
        if (ns[0] > 0 && ns[i] > 0)
          std::snprintf(line, sizeof(line), " %12.2f", ns[i] / ns[0]);
        else
          std::snprintf(line, sizeof(line), " %12s", "-");
        text += line;
      }
      out << text << "\n";
    }
    for (const std::string& error : errors) out << "skipped " << error << "\n";
    for (const std::string& note : notes_) out << note << "\n";
    out.flush();
  }

  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  bool to_stderr_;
  // Keyed by the full benchmark name; a benchmark that did not run has no entry.
  std::map<std::string, cell_t> cells_;
  std::vector<row_t> rows_;
  std::vector<std::string> notes_;
  int64_t repetitions_ = 0;
};

// Handed to ComputeStatistics as "min". The library applies it to the counters of the repetitions
// too, so s_per_msg becomes the smallest time per message. The empty case is handled apart because
// there is no element to dereference.
double fastest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// The display format the command line asks for: "json", or "console" (the
// default, also taken for the deprecated "csv").
std::string requested_format(int argc, char** argv) {
  // The last matching flag wins. The scan has to see the original arguments, since
  // benchmark::Initialize removes the flags it knows.
  std::string format = "console";
  const char* const flag = "--benchmark_format=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) format = argv[i] + std::strlen(flag);
  return format;
}

// --loop=<operation>/<message>/<library>:<count> runs one operation that
// many times outside Google Benchmark and exits: a fixed amount of work for
// callgrind or a heap counter (two counts, the difference over the extra
// messages, leave the start-up out).
int run_loop(const std::string& loop) {
  // "parse/invite/stack:1000" splits into the name "parse/invite/stack" and the count 1000.
  // Without a colon the count is 0, which leads to the usage text below.
  const size_t colon = loop.rfind(':');
  const std::string name = loop.substr(0, colon);
  const long count = colon == std::string::npos ? 0 : std::atol(loop.c_str() + colon + 1);
  const size_t slash1 = name.find('/');
  const size_t slash2 = name.find('/', slash1 + 1);
  if (count <= 0 || slash1 == std::string::npos || slash2 == std::string::npos) {
    std::fprintf(stderr, "message_bench: --loop=<operation>/<message>/<library>:<count>\n");
    return 1;
  }
  const std::string operation = name.substr(0, slash1);
  const std::string message = name.substr(slash1 + 1, slash2 - slash1 - 1);
  const std::string library_name = name.substr(slash2 + 1);
  // Loads and narrows the workloads as main does, so a loop handles the same messages as the
  // benchmark of that name.
  std::vector<workload_t> workloads = load_workloads();
  const auto all = libraries();
  std::vector<std::string> notes;
  for (workload_t& workload : workloads)
    if (workload.name == "rfc4475") keep_common_messages(workload, all, notes);
  // Points into workloads, which must not change size from here on.
  const workload_t* workload = nullptr;
  for (const workload_t& w : workloads)
    if (w.name == message) workload = &w;
  const message_library_t* library = nullptr;
  for (const message_library_t* l : all)
    if (library_name == l->name) library = l;
  // copy is this stack's alone: a deep copy of a parsed message.
  const bool copy = operation == "copy" && library_name == "stack";
  if (workload == nullptr || library == nullptr ||
      (operation != "parse_print" && operation != "parse" && operation != "print" && !copy)) {
    std::fprintf(stderr, "message_bench: no %s\n", name.c_str());
    return 1;
  }
  // As in the benchmarks, the loops below use the parse result unchecked, so each message has to
  // pass first.
  const std::string failure = check_workload(*library, *workload);
  if (!failure.empty()) {
    std::fprintf(stderr, "message_bench: %s refuses %s: %s\n", library->name, message.c_str(), failure.c_str());
    return 1;
  }
  std::vector<void*> parsed;
  // Print and copy work on messages parsed once up front. For the other operations the vector
  // stays empty and the final release loop does nothing.
  if (operation == "print" || copy)
    for (const std::string& bytes : workload->messages) parsed.push_back(library->parse(bytes.data(), bytes.size()));
  // Sums the printed lengths over all rounds; it stays 0 for "parse" and "copy".
  size_t printed = 0;
  for (long i = 0; i < count; ++i) {
    if (operation == "print") {
      for (void* m : parsed) printed += library->print(m);
      continue;
    }
    if (copy) {
      // The cast holds because copy is true for the stack library alone, whose handles are
      // SIPMessage objects.
      for (void* m : parsed) {
        SIPMessage made(*static_cast<const SIPMessage*>(m));
        benchmark::DoNotOptimize(made);
      }
      continue;
    }
    for (const std::string& bytes : workload->messages) {
      void* m = library->parse(bytes.data(), bytes.size());
      if (operation == "parse_print") printed += library->print(m);
      library->release(m);
    }
  }
  for (void* m : parsed) library->release(m);
  // A round is one pass over the workload, so 100 rounds of 4 messages are 400 operations.
  std::printf("%s: %ld rounds of %zu messages, %zu bytes printed\n", name.c_str(), count,
              workload->messages.size(), printed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before Google Benchmark sees the arguments, as it would report --loop as unrecognized.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--loop=", 7) == 0) return run_loop(argv[i] + 7);
  const std::string format = requested_format(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Kept alive until the runs are over: the benchmarks point into them.
  static std::vector<workload_t> workloads = load_workloads();
  // The benchmarks keep pointers to these strings. A std::map does not move its values when more
  // keys are inserted, so the pointers stay good.
  static std::map<std::string, std::string> failures;
  const auto all = libraries();
  std::vector<std::string> notes;
  for (workload_t& workload : workloads)
    if (workload.name == "rfc4475") keep_common_messages(workload, all, notes);
  for (const std::string& note : notes) std::fprintf(stderr, "message_bench: %s\n", note.c_str());

  std::unique_ptr<benchmark::BenchmarkReporter> inner;
  if (format == "json")
    inner = std::make_unique<benchmark::JSONReporter>();
  else
    inner = std::make_unique<benchmark::ConsoleReporter>(
        isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
  summary_reporter_t reporter(std::move(inner), format == "json");
  for (const std::string& note : notes) reporter.add_note(note);

  // Fills one entry per workload and library, empty when all is well. The registrations below look
  // up the same keys, and the benchmarks read the text when they run.
  for (const workload_t& workload : workloads)
    for (const message_library_t* library : all) {
      std::string& failure = failures[workload.name + "/" + library->name];
      failure = check_workload(*library, workload);
      if (!failure.empty())
        std::fprintf(stderr, "message_bench: %s refuses %s: %s\n", library->name, workload.name.c_str(),
                     failure.c_str());
    }

  std::vector<std::string> names;
  for (const message_library_t* library : all) names.push_back(library->name);
  // These three operations go through the message_library_t functions, so one signature serves
  // every library.
  const struct {
    const char* name;
    void (*run)(benchmark::State&, const message_library_t*, const workload_t*, const std::string*);
  } operations[] = {{"parse_print", bench_parse_print}, {"parse", bench_parse}, {"print", bench_print}};
  for (const auto& operation : operations) {
    for (const workload_t& workload : workloads) {
      for (const message_library_t* library : all) {
        const std::string name = std::string(operation.name) + "/" + workload.name + "/" + library->name;
        // The workload is passed by address, so the vector must not grow or be reordered after
        // this point.
        benchmark::RegisterBenchmark(name.c_str(), operation.run, library, &workload,
                                     &failures[workload.name + "/" + library->name])
            ->ComputeStatistics("min", fastest);
      }
      reporter.add_row(operation.name, workload.name, names);
    }
  }
  // Copy and transaction id work on SIPMessage directly, so they are registered for this stack
  // alone and use its check result.
  for (const workload_t& workload : workloads) {
    benchmark::RegisterBenchmark(("copy/" + workload.name + "/stack").c_str(), bench_copy, &workload,
                                 &failures[workload.name + "/stack"])
        ->ComputeStatistics("min", fastest);
    reporter.add_row("copy", workload.name, {"stack"});
  }
  for (const workload_t& workload : workloads) {
    benchmark::RegisterBenchmark(("transaction_id/" + workload.name + "/stack").c_str(), bench_transaction_id,
                                 &workload, &failures[workload.name + "/stack"])
        ->ComputeStatistics("min", fastest);
    reporter.add_row("transaction_id", workload.name, {"stack"});
  }

  // Runs what the filter selects and calls the reporter's Finalize at the end, which prints the
  // table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
