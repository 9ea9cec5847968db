// Test helpers for this package: a scratch directory that stands in for the user's
// configuration base, with the environment and umask put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kiv::config::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    xdg_.emplace("XDG_CONFIG_HOME", root_ + "/xdg");
    home_.emplace("HOME", root_ + "/home");
    oldMask_ = umask(0);  // the most permissive mask: modes must still come out private
  }
  void TearDown() override {
    umask(oldMask_);
    xdg_.reset();
    home_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string Dir() const { return root_ + "/xdg/kiv"; }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
  }
  // Names in `dir` that start with ".tmp-": leftovers of an atomic write.
  static int TempFiles(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".tmp-")) ++n;
    }
    return n;
  }

  std::string root_;
  std::optional<ScopedEnv> xdg_, home_;
  mode_t oldMask_ = 022;
};

}  // namespace kiv::config::testing
