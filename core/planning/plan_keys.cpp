/*
 * Derives several key lists from the table kPlanKeys, so that what is reported and what is placed
 * in a configuration follow the same rows. Each list is built on the first call, kept in a static
 * local and handed out by reference. config_placements calls the two functions for copied and
 * tiled keys and appends their results to four fixed entries.
 */
#include "planning/plan_keys.hpp"

namespace quorlib::planning {

const std::vector<std::string_view>& report_param_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const PlanKey& k : kPlanKeys)
      if (k.reported) out.push_back(k.param);
    return out;
  }();
  return keys;
}

const std::vector<std::string_view>& report_estimate_keys() {
  static const std::vector<std::string_view> keys(kReportedEstimates.begin(), kReportedEstimates.end());
  return keys;
}

const std::vector<ConfigSection>& config_copied_sections() {
  static const std::vector<ConfigSection> sections = [] {
    // The value of ConfigPart is used as an index into this list, so the three sections must stand
    // in the order of the enum.
    std::vector<ConfigSection> out{{"data", {}}, {"train", {}}, {"output", {}}};
    for (const PlanKey& k : kPlanKeys)
      if (k.part != ConfigPart::tiled) out[static_cast<std::size_t>(k.part)].keys.push_back(k.param);
    return out;
  }();
  return sections;
}

const std::vector<TiledKey>& config_tiled_keys() {
  static const std::vector<TiledKey> keys = [] {
    std::vector<TiledKey> out;
    // A row without a configuration key of its own goes by its parameter name.
    for (const PlanKey& k : kPlanKeys)
      if (k.part == ConfigPart::tiled)
        out.push_back({k.config_key.empty() ? k.param : k.config_key, k.param, k.fallback});
    return out;
  }();
  return keys;
}

const std::vector<ConfigPlacement>& config_placements() {
  static const std::vector<ConfigPlacement> placements = [] {
    using S = ConfigSource;
    std::vector<ConfigPlacement> out{{"project", "name", "project_name", S::kNameParam},
                                     {"project", "description", "", S::kDescription},
                                     {"paths", "input_path", "", S::kInputPath},
                                     {"paths", "output_model", "", S::kOutputPath}};
    for (const ConfigSection& s : config_copied_sections())
      for (const std::string_view k : s.keys) out.push_back({s.name, k, k, S::kParam});
    // Among the tiled keys only "enabled" is a flag.
    for (const TiledKey& t : config_tiled_keys())
      out.push_back({"tiled", t.key, t.param, t.key == "enabled" ? S::kFlag : S::kInt, t.fallback});
    return out;
  }();
  return placements;
}

}  // namespace quorlib::planning
