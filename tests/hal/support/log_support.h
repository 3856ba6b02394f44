// Test helpers for the log tests: a temporary folder and file readers.
#pragma once

#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class temp_folder_t {
 public:
  temp_folder_t();
  ~temp_folder_t();
  temp_folder_t(const temp_folder_t&) = delete;
  temp_folder_t& operator=(const temp_folder_t&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file, or the empty text when it cannot be read.
std::string read_file(const std::string& path);
// The file cut at '\n' (the newlines dropped; no empty last line).
std::vector<std::string> read_lines(const std::string& path);
bool file_exists(const std::string& path);
