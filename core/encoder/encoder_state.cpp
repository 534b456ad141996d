/*
 * Sets the training precision by name and clears `chosen`, so that held_type follows it whatever
 * type a volume has.
 */
#include "encoder/encoder_state.hpp"

#include "common/errors.hpp"

namespace quorlib::encoder {

void EncoderState::set_train_dtype(const std::string& dtype) {
  if (dtype != "float16" && dtype != "float32")
    throw ValueError("Native training requires train_dtype='float16' or 'float32'.");
  backend_.float16 = dtype == "float16";
  backend_.chosen = false;
}

}  // namespace quorlib::encoder
