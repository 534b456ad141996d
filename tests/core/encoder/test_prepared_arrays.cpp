// The encoder's prepared training arrays: the element type each slot holds a
// caller's array as, typed access, shared and adopted storage, and the
// coordinate cache and time table a preparation builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/prepare.hpp"
#include "encoder/prepared_arrays.hpp"

namespace enc = quorlib::encoder;
using enc::ElementType;
using enc::GivenKind;
using enc::PreparedSlot;

namespace {

struct StoredCase {
  PreparedSlot slot;
  GivenKind given;
  std::optional<ElementType> want;  // nothing: a TypeError
};

class StoredElement : public ::testing::TestWithParam<StoredCase> {};

// A refused row is checked by its whole message, which has to name the slot and quote the caller's
// type text, here complex128. Accepted rows pass a placeholder x, so the result has to follow from
// the slot and the kind alone.
TEST_P(StoredElement, Table) {
  const StoredCase& c = GetParam();
  if (!c.want) {
    try {
      enc::stored_element(c.slot, c.given, "complex128");
      // FAIL returns from the test body, and the handler takes quorlib::TypeError alone, so an
      // exception of another type also fails the row.
      FAIL() << "no TypeError";
    } catch (const quorlib::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(enc::slot_name(c.slot)) + " must hold real numbers, not complex128");
    }
    // Leaving here keeps the dereference of want below from reaching an empty optional.
    return;
  }
  EXPECT_EQ(enc::stored_element(c.slot, c.given, "x"), *c.want);
}

// The values slot keeps the caller's floating width, so float64 stays float64, while integers and
// booleans become float32. Both masks become boolean whatever real kind comes in. The spatial and
// times rows narrow or widen to float32: float64 goes down to it and float16 goes up.
INSTANTIATE_TEST_SUITE_P(
    Slots, StoredElement,
    ::testing::Values(StoredCase{PreparedSlot::values, GivenKind::float16, ElementType::float16},
                      StoredCase{PreparedSlot::values, GivenKind::float32, ElementType::float32},
                      StoredCase{PreparedSlot::values, GivenKind::float64, ElementType::float64},
                      StoredCase{PreparedSlot::values, GivenKind::integer, ElementType::float32},
                      StoredCase{PreparedSlot::values, GivenKind::boolean, ElementType::float32},
                      StoredCase{PreparedSlot::mask, GivenKind::integer, ElementType::boolean},
                      StoredCase{PreparedSlot::mask, GivenKind::float32, ElementType::boolean},
                      StoredCase{PreparedSlot::pixel_mask, GivenKind::boolean, ElementType::boolean},
                      StoredCase{PreparedSlot::spatial, GivenKind::float64, ElementType::float32},
                      StoredCase{PreparedSlot::times, GivenKind::float16, ElementType::float32},
                      StoredCase{PreparedSlot::values, GivenKind::other, std::nullopt},
                      StoredCase{PreparedSlot::mask, GivenKind::other, std::nullopt},
                      StoredCase{PreparedSlot::times, GivenKind::other, std::nullopt}));

}  // namespace

TEST(HostArray, AllocateShapeAndTypedAccess) {
  const enc::HostArray a = enc::HostArray::allocate(ElementType::float16, {3, 4});
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.size(), 12);
  EXPECT_EQ(a.as<quorlib::Half>().size(), 12u);
  // Typed access never converts: asking a float16 array for float throws instead of reinterpreting
  // its bytes.
  EXPECT_THROW(a.as<float>(), quorlib::TypeError);
  EXPECT_TRUE(std::holds_alternative<std::span<quorlib::Half>>(a.floats()));
  // A reshape is a view of the same storage, so the pointers match. It has to keep the element
  // count: 12 fits 3 x 4, 5 does not.
  const enc::HostArray flat = a.reshaped({12});
  EXPECT_EQ(flat.data(), a.data());
  EXPECT_THROW(a.reshaped({5}), quorlib::ValueError);
  EXPECT_THROW(enc::HostArray::allocate(ElementType::boolean, {-1}), quorlib::ValueError);
  // The element count INT64_MAX * 2 does not fit in 64 bits, so the shape has to be refused before
  // a size is computed from it.
  EXPECT_THROW(enc::HostArray::allocate(ElementType::float64, {INT64_MAX, 2}), quorlib::ValueError);
  // floats() offers floating element types only, so a boolean array throws.
  EXPECT_THROW(enc::HostArray::allocate(ElementType::boolean, {4}).floats(), quorlib::TypeError);
  const enc::HostArray none;
  EXPECT_TRUE(none.empty());
  // A default array has no storage, and typed access gives an empty span for it, not a type error.
  EXPECT_TRUE(none.as<float>().empty());
}

TEST(HostArray, AdoptedStorageLivesWhileHeld) {
  auto owner = std::make_shared<std::vector<float>>(6, 1.5f);
  // The weak pointer watches the vector without keeping it alive, so expired() tells exactly when
  // the last owner lets go.
  std::weak_ptr<std::vector<float>> watch = owner;
  enc::PreparedArrays arrays;
  arrays.values = enc::HostArray::adopt(ElementType::float32, {2, 3}, owner->data(), owner);
  // From here the array's own share is the only thing that keeps the six floats alive.
  owner.reset();
  // This has to be an ASSERT, because the lines below dereference watch.lock(), which would be
  // null if the storage had gone.
  ASSERT_FALSE(watch.expired());
  arrays.values.as<float>()[4] = 7.0f;  // writes reach the adopted storage
  EXPECT_EQ((*watch.lock())[4], 7.0f);
  // Dropping the rows releases the adopted share, the last one, so the vector is destroyed at
  // once.
  arrays.drop_rows();
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(enc::HostArray::adopt(ElementType::float32, {1}, nullptr, nullptr), quorlib::ValueError);
}

TEST(HostArray, SameElements) {
  enc::HostArray a = enc::HostArray::allocate(ElementType::boolean, {4});
  enc::HostArray b = enc::HostArray::allocate(ElementType::boolean, {4});
  // Boolean elements are accessed as uint8_t. Both arrays get 0, 1, 0, 1 in separate storage, so
  // equality has to come from the contents.
  for (int i = 0; i < 4; ++i) a.as<std::uint8_t>()[i] = b.as<std::uint8_t>()[i] = static_cast<std::uint8_t>(i % 2);
  EXPECT_TRUE(a.same_elements(b));
  EXPECT_FALSE(a.same_elements(b.reshaped({2, 2})));  // shapes differ
  b.as<std::uint8_t>()[3] = 0;
  EXPECT_FALSE(a.same_elements(b));
  // An empty array differs from a filled one, yet two empty arrays count as equal.
  EXPECT_FALSE(a.same_elements(enc::HostArray()));
  EXPECT_TRUE(enc::HostArray().same_elements(enc::HostArray()));
}

TEST(PreparedArrays, TablesAreThePreparationsCacheAndTimes) {
  enc::PreparedArrays arrays;
  const std::vector<double> t_norms{0.0, 0.5, 1.0};
  enc::build_tables(arrays, 3, 2, t_norms);
  // A 3 x 2 grid has six cells with two coordinates each, hence the 12 floats of want below.
  EXPECT_EQ(arrays.spatial.shape(), (std::vector<std::int64_t>{6, 2}));
  std::vector<float> want(12);
  enc::fill_coordinate_cache(3, 2, want);
  const auto got = arrays.spatial.as<const float>();
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want);
  const std::vector<float> lut = enc::time_table(t_norms);
  const auto times = arrays.times.as<const float>();
  EXPECT_EQ(std::vector<float>(times.begin(), times.end()), lut);
  // Indexing by slot has to return the member itself, not a copy, so the addresses are compared.
  EXPECT_EQ(&arrays[PreparedSlot::spatial], &arrays.spatial);
  arrays.clear();
  for (const PreparedSlot s : {PreparedSlot::values, PreparedSlot::mask, PreparedSlot::pixel_mask, PreparedSlot::spatial,
                               PreparedSlot::times})
    EXPECT_TRUE(arrays[s].empty()) << enc::slot_name(s);
}
