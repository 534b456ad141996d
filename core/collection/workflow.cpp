/*
 * Holds a list of georeferenced containers that agree on CRS, resolution, band names and times,
 * and turns point and box queries into work per member. Adding a file reads its metadata through
 * the hooks and compares it with the shared grid; the index rebuild then sorts the list and
 * refreshes the path lookup and the flat box array used for bounds and routing. Member positions
 * therefore hold only until the next rebuild. Datasets come from a cache that closes the least
 * recently used one first. The free functions check settings and arguments and split work without
 * touching a collection.
 */
#include "collection/workflow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "io/paths.hpp"

namespace quorlib::collection {

using text::python_repr;

// The buffer includes the terminating zero, so a path that does not fit in 4096 bytes with it
// makes getcwd fail and ends in the RuntimeError.
std::string current_folder() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) throw RuntimeError("the current folder cannot be read");
  // Going through c_str() cuts the string at the terminator; returning buf itself would carry the
  // zero padding into every path key built from it.
  return buf.c_str();
}

// ------------------------------------------------------------- settings

bool gpu_mode(std::string_view mode) { return mode == "native_wgpu" || mode == "native_cuda"; }

// A given limit is returned as it stands, so an explicit 0 stays 0 and is not replaced by a
// default. The available amount matters only when nothing is given and the mode is not a device
// mode.
std::int64_t cache_limit_setting(std::string_view mode, std::optional<std::int64_t> given, std::int64_t available) {
  if (given) return *given;
  return gpu_mode(mode) ? kGiB : default_cache_limit(available);
}

std::int64_t max_open_setting(std::string_view mode, std::optional<std::int64_t> given) {
  // Defaults and given values share the check below. A positive bound matters to open_dataset,
  // which would otherwise evict the dataset it has just opened.
  const std::int64_t v = given ? *given : (gpu_mode(mode) ? 2 : 8);
  if (v <= 0) throw ValueError("max_open must be positive");
  return v;
}

std::int64_t workers_setting(std::string_view mode, std::optional<std::int64_t> given, std::int64_t cpus) {
  // The range 1 to 4 applies to the default alone: with "native_cpu", 0 cpus give 1 worker and 16
  // give 4, while an explicit 12 stays 12.
  const std::int64_t v = given ? *given : (mode == "native_cpu" ? std::min<std::int64_t>(std::max<std::int64_t>(cpus, 1), 4) : 1);
  if (v <= 0) throw ValueError("workers must be positive");
  return v;
}

// The mode check covers the collection's default as well as a number given for this call, so a
// default above one is also refused outside "native_cpu". The refusal text is used whole as the
// message.
std::int64_t job_workers(const Settings& s, std::optional<std::int64_t> given, std::string_view refusal) {
  const std::int64_t workers = given ? *given : s.workers;
  if (workers <= 0) throw ValueError("workers must be positive");
  if (s.mode != "native_cpu" && workers > 1) throw ValueError(std::string(refusal));
  return workers;
}

void check_call_form(bool points, bool bbox, bool stream, bool out) {
  // Equality catches both bad cases at once: neither target given, and both given.
  if (points == bbox) throw ValueError("provide exactly one of points= or bbox=");
  if (stream && out) throw ValueError("stream=True and out= cannot be used together");
}

void check_output_file(std::string_view path) {
  if (!has_suffix(path, ".npy")) throw ValueError("the first collection release supports out= only for .npy files");
}

bool north_up(double b, double d) {
  // The tolerance is absolute, so rounding residue such as 1e-13 still counts as zero while 1e-9
  // counts as rotation. NaN and infinities never do.
  auto zero = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e-12; };
  return zero(b) && zero(d);
}

// ------------------------------------------------------------- planning

bool parallel_jobs(std::int64_t workers, std::size_t jobs) { return workers > 1 && jobs > 1; }

// Finds the distinct members first, then scans the whole routing once for each of them, which
// keeps the rows ascending. With assign {1, -1, 0, 1, 1} and batch 2 the jobs are member 0 with
// {2}, then member 1 with {0, 3} and {4}; with whole_members, member 1 gets the single job {0, 3,
// 4}.
std::vector<PointJob> plan_point_jobs(std::span<const std::int64_t> assign, std::int64_t batch, bool whole_members) {
  std::vector<std::int64_t> used(assign.begin(), assign.end());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  // A batch of zero or less becomes 1, since a zero step would keep the cutting loop below from
  // advancing.
  const auto step = static_cast<std::size_t>(std::max<std::int64_t>(batch, 1));
  std::vector<PointJob> jobs;
  for (const std::int64_t m : used) {
    // Negative entries mark points that no member covers; they get no job, so the caller has to
    // fill those rows itself.
    if (m < 0) continue;
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < assign.size(); ++i)
      if (assign[i] == m) rows.push_back(static_cast<std::int64_t>(i));
    if (whole_members) {
      jobs.push_back({static_cast<std::size_t>(m), std::move(rows)});
      continue;
    }
    for (std::size_t s = 0; s < rows.size(); s += step) {
      const auto from = rows.begin() + static_cast<std::ptrdiff_t>(s);
      // The last batch may be short, so its end is held at the number of rows.
      const auto to = rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), s + step));
      jobs.push_back({static_cast<std::size_t>(m), std::vector<std::int64_t>(from, to)});
    }
  }
  return jobs;
}

// Puts back the axes a member may have dropped, then compares with the expected sizes. For k=5,
// t=1, b=3 a shape (5, 3) becomes (5, 1, 3); for k=1, t=4, b=3 a shape (4, 3) becomes (1, 4, 3).
std::array<std::int64_t, 3> answer_shape(std::span<const std::int64_t> shape, std::int64_t k, std::int64_t t,
                                         std::int64_t b) {
  std::vector<std::int64_t> s(shape.begin(), shape.end());
  // With one time, a two-entry shape is read as (points, bands); with several it is read as
  // (times, bands) of one point. The same two numbers therefore mean different things depending on
  // t.
  if (t == 1) {
    if (s.size() == 2) s = {s[0], 1, s[1]};
    else if (s.size() == 1) s = {1, 1, s[0]};
  } else if (s.size() == 2) {
    s = {1, s[0], s[1]};
  }
  // Runs after the axes are restored, so a shape that was expanded under the wrong reading is
  // still refused here unless its sizes happen to fit.
  if (s.size() != 3 || s[0] != k || s[1] != t || s[2] != b) {
    std::string shown = "(";
    // The message shows the shape as it came in, not the expanded one, with the trailing comma
    // Python prints for a one-entry tuple.
    for (std::size_t i = 0; i < shape.size(); ++i) shown += (i ? ", " : "") + std::to_string(shape[i]);
    shown += shape.size() == 1 ? ",)" : ")";
    throw ValueError("member answer has shape " + shown + ", expected (" + std::to_string(k) + ", " + std::to_string(t) +
                     ", " + std::to_string(b) + ")");
  }
  return {s[0], s[1], s[2]};
}

std::int64_t float32_bytes(std::initializer_list<std::int64_t> dims) {
  // Starts at 4, the bytes of one float32, so dimensions 100, 3 and 2 give 2400. No dimensions at
  // all give 4, a single value.
  std::int64_t n = 4;
  for (auto d : dims) {
    // Dividing before multiplying detects the overflow without causing it, as signed overflow is
    // undefined. The saturated result then exceeds any smaller memory limit. Zero is excluded from
    // the division and makes the product 0.
    if (d != 0 && n > INT64_MAX / d) return INT64_MAX;
    n *= d;
  }
  return n;
}

std::array<std::int64_t, 3> chunk_sizes(std::span<const double> given) {
  if (given.size() != 3) throw ValueError("chunk_shape must hold three entries (times, rows, columns)");
  std::array<std::int64_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = given[i];
    // The clamp comes before the cast because converting a double outside the int64 range is
    // undefined. 2.9 becomes 2, while 0.5, -7, NaN and infinity become 1.
    v[i] = std::max<std::int64_t>(1, std::isfinite(d) ? static_cast<std::int64_t>(std::clamp(d, -1e18, 1e18)) : 1);
  }
  return v;
}

void check_box(const std::array<double, 4>& b) {
  // Written as a negated "less than" so that NaN in any corner fails too; a box without width or
  // height is also refused.
  if (!(b[0] < b[2] && b[1] < b[3])) throw ValueError("bbox must be (west, south, east, north)");
}

// The first block size must be at least 1, as chunk_sizes ensures: with 0 the time position in
// next() would stay at the start and the plan would not end.
WindowPlan::WindowPlan(const OutputGrid& grid, std::array<std::int64_t, 3> chunks, std::size_t n_times)
    : windows_(grid_windows(grid, chunks[1], chunks[2])), t_chunk_(static_cast<std::size_t>(chunks[0])), n_times_(n_times) {}

// Walks the windows in the inner loop and the time runs in the outer one, keeping its place in
// win_ and run_, so a plan can be used once. Five times in blocks of 2 give the runs [0, 2), [2,
// 4) and [4, 5); with 3 windows that makes 9 blocks before nullopt.
std::optional<WindowPlan::Block> WindowPlan::next() {
  if (windows_.empty() || run_ * t_chunk_ >= n_times_) return std::nullopt;
  Block block{windows_[win_], run_ * t_chunk_, std::min(n_times_, run_ * t_chunk_ + t_chunk_)};
  // Time moves on only after the last window has been handed out, and the window position then
  // starts over.
  if (++win_ == windows_.size()) win_ = 0, ++run_;
  return block;
}

// ------------------------------------------------------------ collection

Collection::Collection(Settings settings, Hooks hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

// A band without a usable name is called after its position counted from 1, so an unnamed second
// band is "B2". The result has one entry per band record, which lets resolve_bands use positions
// in it as band indices.
std::vector<std::string> Collection::band_names() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    const json::Value* name = bands_[i].is_object() ? bands_[i].as_object().find("name") : nullptr;
    if (name != nullptr && !name->is_null()) out.push_back(python_str(*name));
    else out.push_back(std::string("B").append(std::to_string(i + 1)));
  }
  return out;
}

// Takes the union of the boxes from the flat index, not from the members, so bbox_index_ must be
// in step with members_. The first box is the starting value, hence the early return for an empty
// list.
std::optional<std::array<double, 4>> Collection::bounds() const {
  if (members_.empty()) return std::nullopt;
  std::array<double, 4> b{bbox_index_[0], bbox_index_[1], bbox_index_[2], bbox_index_[3]};
  for (std::size_t i = 1; i < members_.size(); ++i) {
    b[0] = std::min(b[0], bbox_index_[4 * i]);
    b[1] = std::min(b[1], bbox_index_[4 * i + 1]);
    b[2] = std::max(b[2], bbox_index_[4 * i + 2]);
    b[3] = std::max(b[3], bbox_index_[4 * i + 3]);
  }
  return b;
}

// Must run after any change to the member list. Sorting by id changes positions, so indices and
// references into members_ taken earlier no longer point at the same member.
void Collection::rebuild_index() {
  std::stable_sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  lookup_.clear();
  std::vector<double> index;
  const std::string cwd = current_folder();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.bbox.size() != 4) throw ValueError("member " + python_repr(m.id) + ": bbox must hold four numbers");
    // Four numbers per member in list order: member i starts at 4 * i, the layout bounds() relies
    // on. The length check above protects that spacing.
    index.insert(index.end(), m.bbox.begin(), m.bbox.end());
    const std::string key = path_key(m.href, cwd);
    auto at = std::find_if(lookup_.begin(), lookup_.end(), [&](const auto& e) { return e.first == key; });
    // When two members share a path key, the later one in id order takes the entry, so a key
    // appears once in the lookup.
    if (at != lookup_.end()) at->second = i;
    else lookup_.emplace_back(key, i);
  }
  bbox_index_ = std::move(index);
}

std::optional<std::size_t> Collection::find_key(const std::string& key) const {
  for (const auto& [k, i] : lookup_)
    if (k == key) return i;
  return std::nullopt;
}

// Forgets the shared grid but keeps path_, so an emptied collection can still be saved to its file
// and take a different grid from its next member.
void Collection::clear_grid() {
  crs_ = json::Value();
  resolution_.reset();
  bands_.clear();
  timestamps_.clear();
}

namespace {

// A missing name becomes null instead of being skipped, so the comparison in admit also notices
// differences in band count and order.
json::Array band_name_values(const json::Array& bands) {
  json::Array out;
  for (const json::Value& b : bands) {
    const json::Value* name = b.is_object() ? b.as_object().find("name") : nullptr;
    out.push_back(name ? *name : json::Value());
  }
  return out;
}

std::string repr_or_none(const json::Value& v) { return v.is_null() ? "None" : python_str(v, true); }

}  // namespace

// Compares a candidate with the shared grid, or lets it define the grid when the list is empty. It
// runs before the member is stored, and a refreshed file goes through it too: even the only member
// cannot change the grid by being added again; it has to be removed first.
void Collection::admit(const MemberMeta& meta, const std::string& shown) {
  if (meta.crs) check_member_crs(shown, *meta.crs);
  const json::Value crs = meta.crs ? json::Value(*meta.crs) : json::Value();
  if (members_.empty()) {
    crs_ = crs;
    resolution_ = std::array<double, 2>{meta.xres, meta.yres};
    bands_ = meta.bands;
    timestamps_ = meta.times;
    return;
  }
  const std::optional<std::string> mine = crs_.is_null() ? std::nullopt : std::optional(python_str(crs_));
  if (!same_optional_crs(mine, meta.crs))
    throw ValueError(shown + ": CRS " + repr_or_none(crs) + " does not match collection CRS " + repr_or_none(crs_));
  // Resolutions may differ by up to 1e-12 in absolute terms. A collection that has members but no
  // resolution, which a loaded file can bring about, refuses the candidate.
  if (!resolution_ || std::fabs((*resolution_)[0] - meta.xres) > 1e-12 ||
      std::fabs((*resolution_)[1] - meta.yres) > 1e-12) {
    const double mine[2] = {meta.xres, meta.yres};
    throw ValueError(shown + ": resolution " + format_tuple(mine) + " does not match " +
                     (resolution_ ? format_tuple(*resolution_) : std::string("None")));
  }
  // Only names and their order are compared; other fields of the band records may differ, and the
  // collection keeps those of its first member.
  if (band_name_values(meta.bands) != band_name_values(bands_))
    throw ValueError(shown + ": band names do not match the collection");
  if (meta.times != timestamps_) throw ValueError(shown + ": time axis does not match the collection");
}

// Handles the candidates one by one, and those before a failure stay in the collection. The count
// includes refreshed members as well as new ones.
std::int64_t Collection::add(std::span<const std::string> candidates, std::string_view asked) {
  if (candidates.empty()) throw FileNotFoundError("no .qrva files matched " + std::string(asked));
  std::int64_t changed = 0;
  try {
    for (const std::string& text : candidates) {
      if (!io::is_regular_file(text)) throw FileNotFoundError(text);
      const MemberMeta meta = hooks_.read_meta(text);
      admit(meta, text);
      struct stat st {};
      if (::stat(text.c_str(), &st) != 0) throw FileNotFoundError(text);
      const std::string_view name = io::file_name(text);
      Member m;
      // The id is the file name without its suffix, so files of the same name in two folders
      // collide and the second is refused below.
      m.id = std::string(name.substr(0, name.size() - io::path_suffix(name).size()));
      m.href = io::resolve_path(text);
      m.bbox.assign(meta.bbox.begin(), meta.bbox.end());
      m.shape = meta.shape;
      m.size_bytes = static_cast<std::int64_t>(st.st_size);
      // Seconds and the nanosecond part are joined into one integer: 2 s and 5 ns give 2000000005.
      m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      // The same path means a refresh: the entry is replaced where it stands and the duplicate-id
      // check is skipped, since the old entry would match its own id.
      if (auto at = find_key(path_key(m.href, current_folder()))) {
        members_[*at] = std::move(m);
      } else {
        for (const Member& other : members_)
          if (other.id == m.id)
            throw ValueError("duplicate member id " + python_repr(m.id) + "; rename one file or remove the old member");
        members_.push_back(std::move(m));
        // Rebuilding inside the loop lets the next find_key see this member, so a path listed
        // twice is refreshed the second time instead of failing as a duplicate id.
        rebuild_index();  // keeps the lookup and the bounds in line with the list
      }
      ++changed;
    }
  } catch (...) {
    // Members refreshed before the failure have new boxes that the index does not hold yet, so it
    // is rebuilt before the error goes on to the caller.
    rebuild_index();
    throw;
  }
  rebuild_index();
  return changed;
}

// The value is tried as an id and as a path on each member, and the first match in list order
// goes. An unknown value returns false and changes nothing.
bool Collection::remove(const std::string& value) {
  const std::string cwd = current_folder();
  const std::string key = path_key(value, cwd);
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.id == value || path_key(m.href, cwd) == key; });
  if (it == members_.end()) return false;
  // Taken before the erase, which invalidates the iterator, and from the member's own href because
  // the value may have been an id.
  const std::string removed_key = path_key(it->href, cwd);
  members_.erase(it);
  auto ds = std::find_if(datasets_.begin(), datasets_.end(), [&](const auto& e) { return e.first == removed_key; });
  if (ds != datasets_.end()) {
    // This copy keeps the dataset alive after its cache entry is gone, so the close hook still
    // gets a valid object.
    Dataset d = ds->second;
    datasets_.erase(ds);
    hooks_.close_dataset(*d);
  }
  // Called even when no dataset was open, because the shared model cache may hold data of this
  // source independently of the dataset cache.
  hooks_.invalidate_source(removed_key);
  rebuild_index();
  if (members_.empty()) clear_grid();
  return true;
}

// --------------------------------------------------------- collection file

namespace {

json::Array number_list(std::span<const double> v) {
  json::Array a;
  for (double x : v) a.emplace_back(x);
  return a;
}

}  // namespace

// Without a path the file last saved or loaded is written again. The bounds are worked out afresh
// from the index.
std::string Collection::save(const std::optional<std::string>& path) {
  std::string target;
  if (path) target = io::resolve_path(*path);
  else if (path_) target = *path_;
  else throw ValueError("provide a path the first time a collection is saved");
  // Member paths are serialized with respect to the folder of the target file, so saving to
  // another folder can change the stored hrefs.
  const std::string folder = io::parent_path(target);
  json::Array members;
  for (const Member& m : members_) {
    json::Array shape;
    for (auto s : m.shape) shape.emplace_back(s);
    members.emplace_back(json::Object{{"id", m.id},
                                      {"href", serialize_href(m.href, folder)},
                                      {"bbox", number_list(m.bbox)},
                                      {"shape", shape},
                                      {"size_bytes", m.size_bytes},
                                      {"modified_ns", m.modified_ns}});
  }
  json::Array times(timestamps_.begin(), timestamps_.end());
  const auto b = bounds();
  const json::Object doc{{"format", std::string(kCollectionFormat)},
                         {"version", std::string(kCollectionVersion)},
                         {"crs", crs_.is_null() ? json::Value() : json::Value(python_str(crs_))},
                         {"resolution", resolution_ ? json::Value(number_list(*resolution_)) : json::Value()},
                         {"bands", bands_},
                         {"timestamps", times},
                         {"bounds", b ? json::Value(number_list(*b)) : json::Value()},
                         {"members", members}};
  write_collection_file(target, collection_text(doc));
  // Set after the write, so a write that throws leaves the collection tied to its earlier file.
  path_ = target;
  return target;
}

// The document is read completely before any field is replaced, so a read that throws leaves the
// collection as it was. The rebuild at the end is needed because the lookup and the box index are
// derived from the members.
void Collection::load(const std::string& path) {
  const std::string resolved = io::resolve_path(path);
  CollectionDocument doc = read_collection_file(resolved, resolved);
  path_ = resolved;
  crs_ = std::move(doc.crs);
  resolution_ = doc.resolution;
  bands_ = std::move(doc.bands);
  timestamps_ = std::move(doc.timestamps);
  members_ = std::move(doc.members);
  rebuild_index();
}

// ------------------------------------------------------------ member cache

// A member container may come from a hand-edited collection file: only a
// regular .qrva file is opened.
Dataset Collection::open_member(const Member& m) const {
  if (!has_container_suffix(m.href))
    throw ValueError("member " + python_repr(m.id) + ": " + m.href + " is not a .qrva container");
  if (!io::is_regular_file(m.href)) throw FileNotFoundError("member " + python_repr(m.id) + ": " + m.href);
  return hooks_.open_member(m);
}

// The vector is ordered by use, oldest in front. A returned pointer shares ownership, yet eviction
// hands the object to the close hook even if a caller still holds it, so a result should not be
// kept across further calls that may open members.
Dataset Collection::open_dataset(const Member& m) {
  const std::string key = path_key(m.href, current_folder());
  auto at = std::find_if(datasets_.begin(), datasets_.end(), [&](const auto& e) { return e.first == key; });
  if (at != datasets_.end()) {
    // Moves the hit to the back and keeps the order of the others: with A, B, C a hit on A gives
    // B, C, A.
    std::rotate(at, at + 1, datasets_.end());
    return datasets_.back().second;
  }
  Dataset ds = open_member(m);
  datasets_.emplace_back(key, ds);
  // The new dataset is opened first, so for a moment one more than max_open can be open; an open
  // that throws therefore evicts nothing.
  while (static_cast<std::int64_t>(datasets_.size()) > settings_.max_open) {
    Dataset old = datasets_.front().second;
    datasets_.erase(datasets_.begin());
    hooks_.close_dataset(*old);
  }
  return ds;
}

Dataset Collection::dataset(const Member& m) {
  // Two cases fall through to the collection's own cache: no hook set, and a hook that returns
  // null.
  if (hooks_.open_dataset)
    if (Dataset replaced = hooks_.open_dataset(m)) return replaced;
  return open_dataset(m);
}

std::vector<std::string> Collection::open_keys() const {
  std::vector<std::string> out;
  for (const auto& e : datasets_) out.push_back(e.first);
  return out;
}

std::vector<Dataset> Collection::open_datasets() const {
  std::vector<Dataset> out;
  for (const auto& e : datasets_) out.push_back(e.second);
  return out;
}

// Datasets are closed before the pool because they were opened with its model cache. Each entry is
// dropped after its close call, so if one throws, the remaining ones are still listed.
void Collection::close() {
  while (!datasets_.empty()) {
    hooks_.close_dataset(*datasets_.front().second);
    datasets_.erase(datasets_.begin());
  }
  hooks_.close_pool();
}

std::optional<std::string> Collection::memory_refusal(std::int64_t bytes) const {
  // A result of exactly the limit is allowed. The refusal is returned as text, which leaves
  // raising the error to the caller.
  if (bytes <= settings_.memory_limit) return std::nullopt;
  return "query output requires approximately " + format_bytes(bytes) + ", exceeding the configured " +
         format_bytes(settings_.memory_limit) +
         " memory limit; use stream=True, specify out='result.npy', reduce the spatial resolution, or query a shorter "
         "time range";
}

std::string Collection::info() const {
  std::string lines;
  // The line break goes in front of every line but the first, so the report has no trailing
  // newline.
  auto line = [&](const char* label, const std::string& value) {
    if (!lines.empty()) lines += "\n";
    lines += label + value;
  };
  const auto b = bounds();
  std::string bands;
  for (const std::string& n : band_names()) bands += (bands.empty() ? "" : ", ") + n;
  line("QRVACollection: ", path_ ? *path_ : "<unsaved>");
  line("  members:       ", std::to_string(members_.size()));
  line("  bounds:        ", b ? format_tuple(*b) : "None");
  line("  crs:           ", crs_.is_null() ? "None" : python_str(crs_));
  line("  resolution:    ", resolution_ ? format_tuple(*resolution_) : "None");
  line("  bands:         ", bands);
  line("  timestamps:    ", std::to_string(timestamps_.size()));
  line("  memory limit:  ", format_bytes(settings_.memory_limit));
  line("  model cache:   ", format_bytes(hooks_.resident_bytes()) + "/" + format_bytes(settings_.cache_limit));
  line("  open files:    ", std::to_string(datasets_.size()) + "/" + std::to_string(settings_.max_open));
  line("  workers:       ", std::to_string(settings_.workers));
  return lines;
}

// -------------------------------------------------------------- query front

std::vector<std::int64_t> Collection::resolve_bands(const std::optional<std::vector<BandValue>>& bands) const {
  const std::vector<std::string> names = band_names();
  const auto n = static_cast<std::int64_t>(names.size());
  std::vector<std::int64_t> out;
  if (!bands) {
    for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (const BandValue& b : *bands) {
    if (const auto* name = std::get_if<std::string>(&b)) {
      const auto at = std::find(names.begin(), names.end(), *name);
      if (at == names.end()) {
        std::string avail;
        for (const std::string& s : names) avail += (avail.empty() ? "" : ", ") + python_repr(s);
        throw KeyError("unknown band " + python_repr(*name) + "; available bands: [" + avail + "]");
      }
      out.push_back(at - names.begin());
    } else {
      const std::int64_t i = std::get<std::int64_t>(b);
      // Negative positions are errors; they do not count from the end as in Python.
      if (i < 0 || i >= n) throw IndexError("band index " + std::to_string(i) + " out of range");
      out.push_back(i);
    }
  }
  return out;
}

// An integer is checked against the axis, anything else is matched by its key. On an empty axis an
// integer is therefore out of range, which is why resolve_times deals with that case before
// calling here.
std::int64_t Collection::timestamp_index(const TimeValue& value) const {
  const auto n = static_cast<std::int64_t>(timestamps_.size());
  if (value.index) {
    if (*value.index < 0 || *value.index >= n) throw IndexError("time index " + std::to_string(*value.index) + " out of range");
    return *value.index;
  }
  if (auto i = match_timestamp(value.key, timestamps_)) return static_cast<std::int64_t>(*i);
  throw KeyError("timestamp " + value.shown + " is not in the observed time axis");
}

// Yields either positions on the observed axis or numbers of the caller's own values, which the
// caller must look up again. Order and repeats in a list are kept.
std::vector<TimeStep> Collection::resolve_times(const TimeRequest& r, bool interpolate) const {
  using Kind = TimeRequest::Kind;
  std::vector<TimeStep> out;
  auto given = [&out](std::size_t i) { out.push_back({true, 0, i}); };
  auto index = [&out](std::int64_t i) { out.push_back({false, i, 0}); };
  const auto n = static_cast<std::int64_t>(timestamps_.size());
  // Values to interpolate need not lie on the axis, so they are passed on by number instead of
  // being looked up. With no axis there is nothing to look up either, and asking for everything
  // gives the single position 0.
  if (timestamps_.empty() || (interpolate && r.kind != Kind::All && r.kind != Kind::Slice)) {
    if (r.kind == Kind::All) index(0);
    else if (r.kind == Kind::Slice) given(0);  // a slice on an empty axis is passed on as it is
    else for (std::size_t i = 0; i < r.values.size(); ++i) given(i);
    return out;
  }
  switch (r.kind) {
    case Kind::All:
      for (std::int64_t i = 0; i < n; ++i) index(i);
      break;
    case Kind::Slice: {
      if (interpolate) throw ValueError("slice time selection is only available for observed timestamps");
      const std::int64_t a = r.start ? timestamp_index(*r.start) : 0;
      // The stop is included, unlike in a Python slice: a start at position 2 and a stop at
      // position 5 set e to 6 and give 2, 3, 4, 5, or 2, 4 with step 2.
      const std::int64_t e = r.stop ? timestamp_index(*r.stop) + 1 : n;
      const std::int64_t s = r.step.value_or(1);
      // With a zero step the position would not move, and the loop could run without end.
      if (s == 0) throw ValueError("slice step cannot be zero");
      for (std::int64_t i = a; s > 0 ? i < e : i > e; i += s) index(i);
      break;
    }
    default:
      for (const TimeValue& v : r.values) index(timestamp_index(v));
  }
  return out;
}

std::vector<std::string> Collection::time_labels(std::span<const TimeValue> values, bool interpolate) const {
  std::vector<std::string> out;
  for (const TimeValue& v : values) {
    if (interpolate) out.push_back(v.key);
    else if (!timestamps_.empty()) out.push_back(timestamps_.at(static_cast<std::size_t>(v.index.value_or(-1))));
    else out.push_back(v.text);
  }
  return out;
}

TimeSelector Collection::time_selector(std::span<const TimeValue> times, bool interpolate) const {
  // The whole axis counts as selected only when the indices are exactly 0, 1, 2 and so on in
  // order. On three times, {0, 1, 2} gives All, {0, 2} or {2, 1, 0} gives Many and {2} gives One.
  // Interpolation never gives All.
  bool all = !interpolate && times.size() == timestamps_.size();
  for (std::size_t j = 0; all && j < times.size(); ++j) all = times[j].index == static_cast<std::int64_t>(j);
  if (all) return TimeSelector::All;
  return times.size() <= 1 ? TimeSelector::One : TimeSelector::Many;
}

OutputGrid Collection::output_grid(const std::array<double, 4>& bbox,
                                   const std::optional<std::array<double, 2>>& resolution,
                                   const std::optional<std::array<std::int64_t, 2>>& shape) const {
  // A shape takes precedence over a resolution when both are given, and the collection's own
  // resolution is the last resort.
  if (shape) return grid_for_shape(bbox, (*shape)[0], (*shape)[1]);
  if (resolution) return grid_for_resolution(bbox, (*resolution)[0], (*resolution)[1]);
  if (!resolution_) throw ValueError("resolution is required for a collection without native resolution");
  return grid_for_resolution(bbox, (*resolution_)[0], (*resolution_)[1]);
}

// The input is flat, x then y for each point, so n points take 2n numbers. The answers are
// positions in the current member order and must be used before the list changes.
std::vector<std::int64_t> Collection::route(std::span<const double> xy) const {
  std::vector<std::int64_t> out(xy.size() / 2);
  route_points(xy, bbox_index_, out);
  return out;
}

// Each job pairs a member's position with the part of the box it covers: box (0, 0, 10, 10) and
// member (8, 5, 20, 20) give (8, 5, 10, 10). Overlapping members each get a job, and a box outside
// all members gives an empty list.
std::vector<std::pair<std::size_t, std::array<double, 4>>> Collection::box_jobs(const std::array<double, 4>& b) const {
  check_box(b);
  std::vector<std::pair<std::size_t, std::array<double, 4>>> jobs;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const auto& mb = members_[i].bbox;
    if (mb.size() != 4) continue;
    const std::array<double, 4> cut{std::max(b[0], mb[0]), std::max(b[1], mb[1]), std::min(b[2], mb[2]),
                                    std::min(b[3], mb[3])};
    // The strict comparison drops members that merely touch the box: one starting at x = 10 beside
    // a box ending at 10 would give a cut of no width.
    if (cut[0] < cut[2] && cut[1] < cut[3]) jobs.emplace_back(i, cut);
  }
  return jobs;
}

}  // namespace quorlib::collection
