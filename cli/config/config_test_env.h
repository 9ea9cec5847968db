// Test helpers for this package: a scratch directory that stands in for the user's
// configuration base, with the environment and umask put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/files.h"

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
    xdg_.emplace("XDG_CONFIG_HOME", root_ + "/xdg");
    home_.emplace("HOME", root_ + "/home");
    oldMask_ = umask(0);  // the most permissive mask: modes must still come out private
  }
  void TearDown() override {
    umask(oldMask_);
    xdg_.reset();
    home_.reset();
  }

  std::string Dir() const { return root_ + "/xdg/kiv"; }

  // Names in `dir` that start with ".tmp-": leftovers of an atomic write.
  static int TempFiles(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".tmp-")) ++n;
    }
    return n;
  }

  testsupport::TempDir tmp_{"kiv-config-test"};
  const std::string root_ = tmp_.path();
  std::optional<ScopedEnv> xdg_, home_;
  mode_t oldMask_ = 022;
};

}  // namespace kiv::config::testing
