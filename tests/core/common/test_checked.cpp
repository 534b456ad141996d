// Checked size arithmetic and the memory budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// An empty product means that the multiplication must be refused.
struct MulCase {
  std::int64_t a, b;
  std::optional<std::int64_t> product;
};

}  // namespace

TEST(Checked, Multiplication) {
  // 3037000499 is the largest integer whose square fits in 63 bits. The two powers of two cover
  // different wraps: 2**32 squared is 2**64, which would wrap to a harmless looking 0, and 2**62 *
  // 2 is 2**63, which would wrap to a negative number.
  const MulCase cases[] = {
      {0, kMax, 0},
      {1, kMax, kMax},
      {3037000499, 3037000499, std::int64_t{3037000499} * 3037000499},
      {3037000500, 3037000500, std::nullopt},  // just above 2**63
      {std::int64_t{1} << 32, std::int64_t{1} << 32, std::nullopt},
      {std::int64_t{1} << 62, 2, std::nullopt},
      {-1, 2, std::nullopt},  // counts are never negative
  };
  for (const auto& c : cases) EXPECT_EQ(quorlib::checked_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
}

TEST(Checked, AdditionAndProducts) {
  EXPECT_EQ(quorlib::checked_add(kMax - 1, 1), kMax);
  EXPECT_EQ(quorlib::checked_add(kMax, 1), std::nullopt);
  // The sum would be 0, but a negative operand is refused by itself.
  EXPECT_EQ(quorlib::checked_add(-1, 1), std::nullopt);
  // No factors give 1, the neutral value, not 0.
  EXPECT_EQ(quorlib::checked_product({}), 1);
  EXPECT_EQ(quorlib::checked_product({2, 3, 7}), 42);
  // A zero factor gives 0 whatever the order; negative factors are refused.
  EXPECT_EQ(quorlib::checked_product({kMax, kMax, 0}), 0);
  // A zero does not hide the negative factor after it, so the product cannot stop at the first
  // zero.
  EXPECT_EQ(quorlib::checked_product({0, -1}), std::nullopt);
  // 2**31 * 2**31 is 2**62 and still fits; the further factor 2 reaches 2**63, one past the
  // maximum.
  EXPECT_EQ(quorlib::checked_product({std::int64_t{1} << 31, std::int64_t{1} << 31, 2}), std::nullopt);
  EXPECT_EQ(quorlib::checked_product({std::int64_t{1} << 31, std::int64_t{1} << 31}), std::int64_t{1} << 62);
}

TEST(Checked, MemoryBudgetSettingsThatAreNotAPositiveNumberAreRefusedNamingTheVariable) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // The whole text must be digits: an exponent, a sign or a trailing space is refused. Twenty
  // nines are digits but exceed 64 bits. The newline comes back escaped, so the message stays on
  // one line.
  const std::vector<Case> table = {
      {"", "''"}, {" ", "' '"}, {"0", "'0'"}, {"-5", "'-5'"}, {"1e9", "'1e9'"}, {"12 ", "'12 '"},
      {"x", "'x'"}, {"99999999999999999999", "'99999999999999999999'"}, {"1\n2", "'1\\n2'"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.value);
    ::setenv("QUORLIB_MEMORY_BUDGET", c.value.c_str(), 1);
    // The variable is read again on each call; a value kept from the first call would break this
    // loop.
    try {
      (void)quorlib::memory_budget_bytes();
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "QUORLIB_MEMORY_BUDGET must be a positive number of bytes, not " + c.shown);
    }
  }
  ::setenv("QUORLIB_MEMORY_BUDGET", "4096", 1);
  // The environment belongs to the whole process, so the variable is removed after this check; the
  // next test expects the default.
  EXPECT_EQ(quorlib::memory_budget_bytes(), 4096);
  ::unsetenv("QUORLIB_MEMORY_BUDGET");
}

TEST(Checked, MemoryBudget) {
  const std::int64_t physical = quorlib::physical_memory_bytes();
  EXPECT_GT(physical, 0);
  // Half of the physical memory is the default, so this holds only while the variable is unset.
  EXPECT_EQ(quorlib::memory_budget_bytes(), physical / 2);
  EXPECT_EQ(quorlib::human_bytes(std::int64_t{1} << 34), "16.0 GiB");
  EXPECT_EQ(quorlib::human_bytes(1), "1 byte");
  EXPECT_EQ(quorlib::human_bytes(1023), "1023 bytes");
  EXPECT_EQ(quorlib::human_bytes(1536), "1.5 KiB");
  // A need equal to the budget is allowed; the refusal starts above it.
  EXPECT_NO_THROW(quorlib::require_within_budget(100, "x", 100));
  try {
    // 3 * 2**29 bytes are 1.5 GiB. Passing the budget of 1 GiB explicitly keeps the message the
    // same on every machine.
    quorlib::require_within_budget(std::int64_t{3} << 29, "reading a frame", std::int64_t{1} << 30);
    FAIL() << "no error";
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "reading a frame needs 1.5 GiB of memory, more than the memory budget of 1.0 GiB "
              "(QUORLIB_MEMORY_BUDGET)");
  }
}
