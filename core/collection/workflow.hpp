// The collection as a workflow object: its settings, the member table with
// its spatial index, the shared grid and the admission rules that keep it
// whole, the collection file's document, the cache of open member datasets,
// the memory check, the report, and the planning of queries (band and time
// selection, jobs per member, windows of a box query). The places where the
// caller's objects come in (container metadata, member datasets and their
// model cache, replaced methods) are the members of one Hooks structure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "collection/collection.hpp"
#include "json/json.hpp"

namespace quorlib::collection {

using Member = MemberEntry;

// ------------------------------------------------------------- settings

struct Settings {
  std::string mode;
  std::int64_t memory_limit = 0, cache_limit = 0, max_open = 0, workers = 0;
};

// The decoder modes that run on a graphics device.
bool gpu_mode(std::string_view mode);
// An explicit cache limit, or 1 GiB on a device, else default_cache_limit.
std::int64_t cache_limit_setting(std::string_view mode, std::optional<std::int64_t> given, std::int64_t available);
// An explicit bound, or 2 on a device and 8 elsewhere; ValueError when not positive.
std::int64_t max_open_setting(std::string_view mode, std::optional<std::int64_t> given);
// Explicit, or up to 4 of the `cpus` for "native_cpu" and 1 otherwise; ValueError when not positive.
std::int64_t workers_setting(std::string_view mode, std::optional<std::int64_t> given, std::int64_t cpus);
// The number of parallel member jobs of one call: the collection's default
// when not given; more than one only in "native_cpu" (`what` names the jobs
// in the message: "member queries", "model prefetch").
std::int64_t job_workers(const Settings& s, std::optional<std::int64_t> given, std::string_view refusal);

// The form of a query or prefetch call: exactly one target (points or a
// box), and a streamed query writes no output file.
void check_call_form(bool points, bool bbox, bool stream, bool out);

// The file a query writes its result to (out=): an .npy file, its suffix in
// any letter case; ValueError otherwise.
void check_output_file(std::string_view path);

// ------------------------------------------------------------ hooks

// An open member dataset, as the hooks opened it.
class MemberDataset {
 public:
  virtual ~MemberDataset() = default;
};
using Dataset = std::shared_ptr<MemberDataset>;

// What a container's metadata says about its grid.
struct MemberMeta {
  std::array<double, 4> bbox{};            // west, south, east, north of the pixel grid
  double xres = 0.0, yres = 0.0;           // |a| and |e| of the north-up transform
  std::optional<std::string> crs;
  json::Array bands;                       // the band records' mapping forms
  std::vector<std::string> times;          // the time values' text forms
  std::vector<std::int64_t> shape;
};

// A transform (a, b, c, d, e, f) is north-up when b and d are zero.
bool north_up(double b, double d);

struct Hooks {
  // Reads a candidate container's metadata (opens and closes the container).
  std::function<MemberMeta(const std::string& path)> read_meta;
  // Opens a member dataset for decoding, with the collection's mode and model cache.
  std::function<Dataset(const Member&)> open_member;
  // A replaced member cache: the dataset, or null when the collection's own cache serves.
  std::function<Dataset(const Member&)> open_dataset;
  // Closes a member dataset.
  std::function<void(MemberDataset&)> close_dataset;
  // The shared model cache: forget a source, bytes held, close.
  std::function<void(const std::string& key)> invalidate_source;
  std::function<std::int64_t()> resident_bytes;
  std::function<void()> close_pool;
  // The memory check before an in-memory result (the collection's own, unless replaced).
  std::function<void(std::int64_t bytes)> ensure_memory;
};

// ------------------------------------------------------------ selections

// One requested time value as the caller gave it.
struct TimeValue {
  std::optional<std::int64_t> index;  // set for an integer
  std::string key;                    // the matching key (date-times in ISO form, "+00:00" as "Z")
  std::string text;                   // the value's plain text form
  std::string shown;                  // the value's printable representation
};

// A time selection: everything, a slice, a list or one value.
struct TimeRequest {
  enum class Kind { All, Slice, List, One } kind = Kind::All;
  std::vector<TimeValue> values;              // List and One
  std::optional<TimeValue> start, stop;       // Slice
  std::optional<std::int64_t> step;           // Slice
};

// A resolved time: a position on the axis, or the caller's value number `given`.
struct TimeStep {
  bool is_given = false;
  std::int64_t index = 0;
  std::size_t given = 0;
};

// How a member is asked for the times of a query: all observed times, the
// one time, or the list.
enum class TimeSelector { All, One, Many };

// A band by name or by position.
using BandValue = std::variant<std::string, std::int64_t>;

// ------------------------------------------------------------- planning

struct PointJob {
  std::size_t member = 0;
  std::vector<std::int64_t> rows;  // the points' positions in the query
};

// The point jobs of a routing (member position or -1 per point): members in
// order, their points in query order; split into batches of at most `batch`
// points unless each member is one job.
std::vector<PointJob> plan_point_jobs(std::span<const std::int64_t> assign, std::int64_t batch, bool whole_members);

// Whether the member jobs of one call run on a pool of workers: more than
// one worker and more than one job (else they run one after another).
bool parallel_jobs(std::int64_t workers, std::size_t jobs);

// The shape (k, t, b) of a member's answer from the shape it came in: one
// time may lack its axis, one point and one time both; ValueError otherwise.
std::array<std::int64_t, 3> answer_shape(std::span<const std::int64_t> shape, std::int64_t k, std::int64_t t,
                                         std::int64_t b);

// The bytes of a float32 array of the given dimensions, saturated.
std::int64_t float32_bytes(std::initializer_list<std::int64_t> dims);

// The block sizes of a box query: three entries (times, rows, columns), each
// truncated and at least 1.
std::array<std::int64_t, 3> chunk_sizes(std::span<const double> given);

// ValueError unless west < east and south < north.
void check_box(const std::array<double, 4>& bbox);

// The windows of a box query's grid, cut by its block sizes, in runs of
// times: every window of the first run of times, then of the next.
class WindowPlan {
 public:
  struct Block {
    Window window;
    std::size_t t0 = 0, t1 = 0;  // the run's times [t0, t1)
  };
  WindowPlan(const OutputGrid& grid, std::array<std::int64_t, 3> chunks, std::size_t n_times);
  std::optional<Block> next();

 private:
  std::vector<Window> windows_;
  std::size_t t_chunk_, n_times_, run_ = 0, win_ = 0;
};

// ------------------------------------------------------------ collection

class Collection {
 public:
  Collection(Settings settings, Hooks hooks);

  const Settings& settings() const { return settings_; }
  const std::vector<Member>& members() const { return members_; }
  std::span<const double> bbox_index() const { return bbox_index_; }
  const std::optional<std::string>& path() const { return path_; }
  const json::Value& crs() const { return crs_; }
  const std::optional<std::array<double, 2>>& resolution() const { return resolution_; }
  const std::vector<std::string>& timestamps() const { return timestamps_; }
  std::vector<std::string> band_names() const;
  std::optional<std::array<double, 4>> bounds() const;

  // Membership. `candidates` are container paths (absolute); returns how
  // many were added or refreshed. None is a FileNotFoundError "no .qrva
  // files matched <asked>" (`asked`: how the caller named the paths).
  // `remove` takes an id or a path.
  std::int64_t add(std::span<const std::string> candidates, std::string_view asked = {});
  bool remove(const std::string& member);
  void rebuild_index();

  // The collection file.
  std::string save(const std::optional<std::string>& path);
  void load(const std::string& path);

  // The member cache and its end.
  Dataset open_dataset(const Member& m);  // the collection's own cache
  Dataset dataset(const Member& m);       // through a replaced cache when there is one
  Dataset open_member(const Member& m) const;
  std::vector<std::string> open_keys() const;
  std::vector<Dataset> open_datasets() const;
  void close();

  // The memory check: the refusal's text for a result of `bytes`, if any.
  std::optional<std::string> memory_refusal(std::int64_t bytes) const;
  void ensure_memory(std::int64_t bytes) const { hooks_.ensure_memory(bytes); }
  std::string info() const;

  // Query front.
  std::vector<std::int64_t> resolve_bands(const std::optional<std::vector<BandValue>>& bands) const;
  std::int64_t timestamp_index(const TimeValue& value) const;
  std::vector<TimeStep> resolve_times(const TimeRequest& request, bool interpolate) const;
  std::vector<std::string> time_labels(std::span<const TimeValue> values, bool interpolate) const;
  TimeSelector time_selector(std::span<const TimeValue> times, bool interpolate) const;
  OutputGrid output_grid(const std::array<double, 4>& bbox, const std::optional<std::array<double, 2>>& resolution,
                         const std::optional<std::array<std::int64_t, 2>>& shape) const;

  // Routing and the prefetch plan.
  std::vector<std::int64_t> route(std::span<const double> xy) const;
  std::vector<std::pair<std::size_t, std::array<double, 4>>> box_jobs(const std::array<double, 4>& bbox) const;

 private:
  void admit(const MemberMeta& meta, const std::string& shown);
  std::optional<std::size_t> find_key(const std::string& key) const;
  void clear_grid();

  Settings settings_;
  Hooks hooks_;
  std::optional<std::string> path_;
  std::vector<Member> members_;
  std::vector<std::pair<std::string, std::size_t>> lookup_;  // path key -> member position
  std::vector<double> bbox_index_;                           // 4 per member
  std::vector<std::pair<std::string, Dataset>> datasets_;    // least recently used first
  json::Value crs_;
  std::optional<std::array<double, 2>> resolution_;
  json::Array bands_;
  std::vector<std::string> timestamps_;
};

// The folder the process runs in.
std::string current_folder();

}  // namespace quorlib::collection
