// The codec of a chunk's residual information (residual/residual_info.hpp),
// by ResidualInfo.from_dict's rules: every key is optional and a missing one
// takes its default; a present key is converted even when it holds null:
// the texts by str(), "threshold" by float() or item by item when it is a
// list, the scales by float(), "outlier_count" by int(); "band_scales" is a
// list of floats when stored as a list, else absent. Other keys are ignored.
// Written with all ten keys in field order, an absent "band_scales" as null.
#pragma once

#include <span>

#include "document/field_table.hpp"
#include "json/json.hpp"
#include "residual/residual_info.hpp"

namespace quorlib::document {

const DocumentTable& residual_info_table();

residual::ResidualInfo residual_info_from_json(const json::Value& d);
residual::ResidualInfo read_residual_info(std::span<const std::byte> bytes);
json::Value residual_info_to_json(const residual::ResidualInfo& info);

json::Object residual_info_fields(const residual::ResidualInfo& info);
residual::ResidualInfo residual_info_of(const json::Object& fields);

}  // namespace quorlib::document
