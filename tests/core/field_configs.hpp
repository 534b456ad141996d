// The field configurations the field and network tests build their small
// grids from.
#pragma once

#include "field/field.hpp"

namespace quorlib_test {

inline quorlib::field::FieldConfig field_config(int n_bands, quorlib::field::GridParams xy,
                                                quorlib::field::GridParams t, int hidden, int n_hidden,
                                                bool disable_temporal = false, int bh = 1, int bw = 1) {
  quorlib::field::FieldConfig c;
  c.n_bands = n_bands;
  c.xy = xy;
  c.t = t;
  c.spatial_scale = 0.3;
  c.decoder_hidden = hidden;
  c.n_hidden_layers = n_hidden;
  c.disable_temporal = disable_temporal;
  c.block_h = bh;
  c.block_w = bw;
  return c;
}

}  // namespace quorlib_test
