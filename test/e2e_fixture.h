// A test suite whose tests share one service and dev backend, started once
// on the suite's own seed data.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include "test/e2e_harness.h"

namespace qel::e2e {

// The stack starts before the suite's first test and stops after its last;
// every test begins on the seed data, with faults and the call journal
// cleared.
class SharedStackTest : public ::testing::Test {
 protected:
  // Called from the suite's SetUpTestSuite: starts the stack on `seed`, the
  // dev backend's YAML seed, kept in a file named after `suite`.
  static void StartStack(std::string_view suite, std::string_view seed) {
    // The processes inherit the zone, so times read the same on any host.
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::string seed_file = ::testing::TempDir() + std::string(suite) + "_seed.yaml";
    std::ofstream(seed_file) << seed;
    StartStackOnSeedFile(seed_file);
  }
  // The same on a seed file that already exists ("" for the dev backend's
  // demo data).
  static void StartStackOnSeedFile(const std::string& seed_file) {
    StackOptions options;
    options.seed_file = seed_file;
    auto started = Stack::Start(options);
    ASSERT_FALSE(started.error) << started.error.Text();
    stack_ = started.value.release();
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    ASSERT_FALSE(stack_->ResetBackend());
  }

  static inline Stack* stack_ = nullptr;
};

}  // namespace qel::e2e
