/*
 * Tallies the observed values and gaps of source frames, counting each frame once across repeated
 * reads and threads. Raw values pass through observe_values in bounded blocks, and
 * FrameObservations adds the result under its lock beside one flag per frame. A source that counts
 * for itself goes through start, then to_count and an add for each read, then after_read, which
 * hands its shared counts to the scope open on the reading thread or returns the warning lines.
 * RunObservations gathers those shared counts and joins their lines with its own. Where two locks
 * are held, the run's or source's own is taken before that of the FrameObservations.
 */
#include "encoder/frame_observations.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/zarr_stream.hpp"

namespace quorlib::encoder {

namespace {

// The rule with its defaults over `values`, worked through a bounded buffer
// whatever their number; the pixels' nodata flags go to `nodata` when it is
// not empty (one per pixel, checked by the caller).
values::ObservationCounts observe_values(raster::RawValues values, std::int64_t bands, std::span<std::uint8_t> nodata_out) {
  if (bands <= 0) throw ValueError("the band count must be positive");
  // The variant holds a span of the source's own element type, so the size is in values, not
  // bytes.
  const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, values));
  if (total % bands != 0) throw ValueError("the values do not hold whole pixels");
  values::ObservationCounts counts;
  counts.observed_per_band.assign(static_cast<std::size_t>(bands), 0);
  constexpr std::int64_t kBlockValues = std::int64_t{1} << 20;
  // A block is cut to whole pixels, so no pixel is split between two calls of the rule. With 3
  // bands, 1048576 / 3 gives 349525 pixels, or 1048575 values; a pixel with more bands than
  // kBlockValues still gets a block of its own.
  const std::int64_t block = std::max<std::int64_t>(1, kBlockValues / bands) * bands;
  // Sized to the smaller of a block and the input, so small inputs stay cheap. The converted
  // values written here are dropped; the counts and the flags are what is kept.
  std::vector<float> scratch(static_cast<std::size_t>(std::min(block, total)));
  std::vector<std::uint8_t> flags(scratch.size() / static_cast<std::size_t>(bands));
  values::ObservationRules rules;
  rules.zero_nodata_pixels = false;
  for (std::int64_t first = 0; first < total; first += block) {
    const auto n = static_cast<std::size_t>(std::min(block, total - first));
    const std::span<float> out(scratch.data(), n);
    const std::span<std::uint8_t> nodata(flags.data(), n / static_cast<std::size_t>(bands));
    // The flags buffer is shared by all blocks, so marks left by the block before must be cleared
    // first.
    std::fill(nodata.begin(), nodata.end(), std::uint8_t{0});
    std::visit(
        [&](auto s) {
          using Raw = std::remove_const_t<typename decltype(s)::element_type>;
          counts.add(values::observe<Raw, float>(s.subspan(static_cast<std::size_t>(first), n), bands, rules, out,
                                                 nodata));
        },
        values);
    // The division is exact, because `first` is a multiple of the block and the block is a
    // multiple of `bands`.
    if (!nodata_out.empty())
      std::copy(nodata.begin(), nodata.end(), nodata_out.begin() + static_cast<std::ptrdiff_t>(first / bands));
  }
  return counts;
}

}  // namespace

values::ObservationCounts count_frame_values(raster::RawValues values, std::int64_t bands) {
  return observe_values(values, bands, {});
}

// Runs the rule for its nodata flags alone, dropping the counts, and then inverts the flags in
// place.
void observed_pixels(raster::RawValues values, std::int64_t bands, std::span<std::uint8_t> valid) {
  const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, values));
  // Must come before the next check, which divides by `bands`.
  if (bands <= 0) throw ValueError("the band count must be positive");
  if (static_cast<std::int64_t>(valid.size()) != total / bands || total % bands != 0)
    throw ValueError("the validity flags do not match the values' pixels");
  // No pixels, so nothing to fill. An empty span would also tell observe_values that no flags are
  // wanted.
  if (valid.empty()) return;
  observe_values(values, bands, valid);
  // Until here `valid` holds nodata flags, where nonzero means a gap; a pixel flagged 1 becomes 0
  // and one flagged 0 becomes 1.
  for (std::uint8_t& f : valid) f = f ? 0 : 1;
}

// ------------------------------------------------------------ FrameObservations

FrameObservations::FrameObservations(std::int64_t frame_count, std::int64_t bands,
                                     std::optional<std::string> refuse_as)
    : bands_(bands), refuse_as_(std::move(refuse_as)),
      counted_(static_cast<std::size_t>(std::max<std::int64_t>(frame_count, 0)), false),
      remaining_(std::max<std::int64_t>(frame_count, 0)) {
  // A negative frame count was taken as zero above, but a band count has no such fallback. From
  // here on remaining_ equals the number of false entries in counted_.
  if (bands <= 0) throw ValueError("the band count must be positive");
  counts_.observed_per_band.assign(static_cast<std::size_t>(bands), 0);
}

namespace {

// Frame f of a source of `frames` frames, as an index; ValueError outside it.
std::size_t frame_index(std::int64_t f, std::size_t frames) {
  if (f < 0 || f >= static_cast<std::int64_t>(frames))
    throw ValueError("frame " + std::to_string(f) + " is outside the source's " + std::to_string(frames) +
                     " frame(s)");
  return static_cast<std::size_t>(f);
}

}  // namespace

std::size_t FrameObservations::checked(std::int64_t f) const { return frame_index(f, counted_.size()); }

// The caller holds mutex_ and has seen that counted_[f] is false; marking a frame twice would
// lower remaining_ twice and report completion too early. The refusal is tested by add and
// add_frame after their counts are in, not here.
void FrameObservations::mark(std::size_t f) {
  counted_[f] = true;
  --remaining_;
}

void FrameObservations::add(std::span<const std::int64_t> frames, raster::RawValues values) {
  const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, values));
  const auto k = static_cast<std::int64_t>(frames.size());
  // Without frames there is nothing to count, and the remainder below would divide by zero.
  if (k == 0) return;
  if (total % k != 0) throw ValueError("the values do not hold whole frames");
  const std::int64_t frame = total / k;
  // Held while the values are counted too, so other callers wait until these frames are in.
  const std::lock_guard lock(mutex_);
  // All numbers are checked before the first frame is marked, so a bad one leaves the counts
  // unchanged.
  for (const std::int64_t f : frames) checked(f);
  for (std::int64_t i = 0; i < k; ++i) {
    const auto f = static_cast<std::size_t>(frames[static_cast<std::size_t>(i)]);
    // This also covers a frame named twice in one call: for frames 4, 4, 7 the second slice is
    // skipped and the third is counted as frame 7.
    if (counted_[f]) continue;
    mark(f);
    const raster::RawValues one = std::visit(
        [&](auto s) -> raster::RawValues {
          return s.subspan(static_cast<std::size_t>(i * frame), static_cast<std::size_t>(frame));
        },
        values);
    counts_.add(count_frame_values(one, bands_));
  }
  // Tested on each call with frames, so once all frames are counted without an observation, a
  // repeated read is refused again even though it adds nothing.
  if (remaining_ == 0 && !counted_.empty() && refuse_as_) values::require_observation(counts_, *refuse_as_);
}

// The caller has counted without this lock, so two threads may bring the same frame; the first to
// arrive is added and the other gets false.
bool FrameObservations::add_frame(std::int64_t frame, const values::ObservationCounts& counts) {
  const std::lock_guard lock(mutex_);
  const std::size_t f = checked(frame);
  if (counted_[f]) return false;
  mark(f);
  counts_.add(counts);
  if (remaining_ == 0 && refuse_as_) values::require_observation(counts_, *refuse_as_);
  return true;
}

void FrameObservations::leave_out(std::int64_t frame) {
  const std::lock_guard lock(mutex_);
  const std::size_t f = checked(frame);
  // The guard keeps remaining_ right for a frame already counted. No refusal is tested here, since
  // a frame left out says nothing about its values.
  if (!counted_[f]) mark(f);
}

bool FrameObservations::counted(std::int64_t frame) const {
  const std::lock_guard lock(mutex_);
  return counted_[checked(frame)];
}

bool FrameObservations::complete() const {
  const std::lock_guard lock(mutex_);
  return remaining_ == 0;
}

values::ObservationCounts FrameObservations::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

std::vector<std::string> FrameObservations::lines() const {
  const std::lock_guard lock(mutex_);
  return values::warning_lines(counts_, std::nullopt);
}

// The first call uses up the lines whatever the state of the counts, so counts added later are not
// printed through here. SourceObservations therefore waits for complete() before calling it.
std::vector<std::string> FrameObservations::take_lines() {
  const std::lock_guard lock(mutex_);
  if (taken_) return {};
  taken_ = true;
  return values::warning_lines(counts_, std::nullopt);
}

// ------------------------------------------------------------ RunObservations

RunObservations::RunObservations(std::int64_t frame_count, std::int64_t bands) : own_(frame_count, bands) {}

void RunObservations::adopt(const std::shared_ptr<FrameObservations>& source) {
  const std::lock_guard lock(mutex_);
  // Sources are compared by pointer, so one that reports after each of many reads is kept once.
  if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
}

std::vector<std::string> RunObservations::take_lines() {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // A source that has already given out its lines returns none here, which keeps them from being
  // printed twice when several runs share it.
  for (const auto& source : sources_)
    for (std::string& line : source->take_lines()) out.push_back(std::move(line));
  for (std::string& line : own_.take_lines()) out.push_back(std::move(line));
  return out;
}

// ------------------------------------------------------------ ObservationScope

namespace {
// Top of a stack of scopes linked through outer_, one stack per thread. A report made on a worker
// thread does not see the scope of the thread that started it.
thread_local ObservationScope* open_scope = nullptr;
}  // namespace

// outer_ takes the previous scope in the initialiser, before the body replaces it. Scopes must end
// in reverse order on the thread that opened them, or the destructor would restore the wrong one.
ObservationScope::ObservationScope(RunObservations& run) : run_(run), outer_(open_scope) { open_scope = this; }

ObservationScope::~ObservationScope() { open_scope = outer_; }

// Marks the innermost scope alone; scopes further out neither get the counts nor have
// source_counted() set.
bool ObservationScope::report(const std::shared_ptr<FrameObservations>& counts) {
  ObservationScope* scope = open_scope;
  if (scope == nullptr) return false;
  scope->source_counted_ = true;
  scope->run_.adopt(counts);
  return true;
}

// ------------------------------------------------------------ SourceObservations

SourceObservations::SourceObservations(std::int64_t frame_count)
    : counts_(std::make_shared<FrameObservations>(frame_count, 1, std::nullopt)),
      returned_(static_cast<std::size_t>(std::max<std::int64_t>(frame_count, 0)), false) {}

// Numbers are checked before started_ is looked at, so a frame outside the source is refused after
// the start as well.
void SourceObservations::returned(std::span<const std::int64_t> frames) {
  const std::lock_guard lock(mutex_);
  for (const std::int64_t f : frames) frame_index(f, returned_.size());
  if (started_) return;
  for (const std::int64_t f : frames) returned_[static_cast<std::size_t>(f)] = true;
}

bool SourceObservations::started() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

std::vector<std::string> SourceObservations::start(std::int64_t height, std::int64_t width, std::int64_t item_size,
                                                   std::int64_t budget_bytes, const std::string& what,
                                                   StoredFrames stored, const CountFrames& count_frames) {
  const auto frames = static_cast<std::int64_t>(returned_.size());
  if (static_cast<std::int64_t>(stored.positions.size()) != frames)
    throw ValueError("the stored positions do not give one per frame");
  // Remembers whether a caller already holds some frames. Their values were not looked at here, so
  // neither the search for an observation nor the refusal below can then apply.
  bool any_returned = false;
  {
    const std::lock_guard lock(mutex_);
    if (started_) return {};
    // Set under the same lock as the marking below, so a read calling returned() beside this is
    // either seen and left out or finds counting started.
    started_ = true;
    for (std::size_t f = 0; f < returned_.size(); ++f)
      if (returned_[f]) {
        any_returned = true;
        counts_->leave_out(static_cast<std::int64_t>(f));
      }
  }
  // The frames that fit within the budget together (none when one frame
  // alone is larger, or its size does not fit a number).
  const std::optional<std::int64_t> frame_bytes = checked_product({height, width, item_size});
  const std::int64_t budget = std::max<std::int64_t>(budget_bytes, 0);
  // Whole frames that fit. Frames of 100 x 100 values of 4 bytes take 40000 bytes, so a budget of
  // 1000000 holds 25; frames of no bytes all fit, which also avoids dividing by zero.
  const std::int64_t within = !frame_bytes ? 0 : *frame_bytes == 0 ? frames : budget / *frame_bytes;
  const std::int64_t chunk = std::max<std::int64_t>(stored.chunk_frames, 1);
  const auto chunk_of = [&](std::int64_t f) { return stored.positions[static_cast<std::size_t>(f)] / chunk; };
  // Counts the frames of [first, last) not counted yet, in the groups a
  // read takes. The counting runs without the lock: count_frames reads the
  // source, and reads may run beside it (each frame is still counted once).
  bool observed = false;
  const auto count = [&](std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> todo;
    for (std::int64_t f = first; f < last; ++f)
      if (!counts_->counted(f)) todo.push_back(f);
    // Groups are formed in store order, which may differ from the order of the selection.
    std::stable_sort(todo.begin(), todo.end(), [&](std::int64_t a, std::int64_t b) {
      return stored.positions[static_cast<std::size_t>(a)] < stored.positions[static_cast<std::size_t>(b)];
    });
    std::vector<std::int64_t> positions;
    for (const std::int64_t f : todo) positions.push_back(stored.positions[static_cast<std::size_t>(f)]);
    const std::vector<FrameGroup> groups =
        frame_groups(positions, chunk, std::max<std::int64_t>(width, 1), std::max<std::int64_t>(item_size, 1),
                     std::max<std::int64_t>(budget, 1));
    for (const FrameGroup& whole : groups)
      for (std::size_t begin = whole.begin; begin < whole.end; begin += kFramesPerCount) {
        // Cuts a large group into parts: 150000 frames are counted as 65536, 65536 and 18928.
        const std::span<const std::int64_t> group(todo.data() + begin, std::min(whole.end - begin, kFramesPerCount));
        const std::vector<values::ObservationCounts> got = count_frames(group);
        if (got.size() != group.size()) throw ValueError("the frames counted do not give one count per frame");
        for (std::size_t j = 0; j < group.size(); ++j) {
          observed = observed || got[j].observed > 0;
          // A read running beside this may have added the frame since it was picked; its count
          // then stands and this one is dropped.
          counts_->add_frame(group[j], got[j]);
        }
      }
  };
  count(0, std::min(within, frames));
  // Past the budget, a run of frames of one time chunk at a time, on to an
  // observation.
  for (std::int64_t f = std::max<std::int64_t>(within, 0); f < frames && !any_returned && !observed;) {
    // Extends the run over neighbouring frames of one chunk. With positions 2, 3, 4, 5 and chunks
    // of 4 frames, the first run is 2 and 3, and the next starts at 4.
    std::int64_t last = f + 1;
    while (last < frames && chunk_of(last) == chunk_of(f)) ++last;
    count(f, last);
    f = last;
  }
  // The lines wait until the last frame is in; later reads add the rest and after_read gives them
  // out.
  if (!counts_->complete()) return {};
  if (!any_returned) values::require_observation(counts_->counts(), what);
  return counts_->take_lines();
}

// Turns the read's frames, listed as distinct store positions, back into frame numbers. For wanted
// 5, 2, 5 with order 1, 0, 1 the result is 2, 5 while neither is counted.
std::vector<std::int64_t> SourceObservations::to_count(std::span<const std::int64_t> wanted,
                                                       const FrameGather& gather) const {
  std::vector<std::int64_t> out(gather.distinct.size(), -1);
  if (!started()) return out;
  if (gather.order.size() != wanted.size()) throw ValueError("the read's frames do not agree with its gather");
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const auto j = static_cast<std::size_t>(gather.order[k]);
    // A negative entry becomes a huge index by the cast and is caught here too.
    if (j >= out.size()) throw ValueError("the read's frames do not agree with its gather");
    if (!counts_->counted(wanted[k])) out[j] = wanted[k];
  }
  return out;
}

void SourceObservations::add(std::int64_t frame, const values::ObservationCounts& counts) {
  counts_->add_frame(frame, counts);
}

void SourceObservations::add_frames(raster::RawValues slab, std::int64_t height, std::int64_t width,
                                    std::span<const std::int64_t> count, const FrameScaling& scaling, int workers,
                                    std::span<const std::uint8_t> unwritten) {
  const auto total = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, slab));
  const std::optional<std::int64_t> size = checked_product({height, width, static_cast<std::int64_t>(count.size())});
  if (!size || *size != total) throw ValueError("slab does not hold the frames counted");
  if (!unwritten.empty() && static_cast<std::int64_t>(unwritten.size()) != total)
    throw ValueError("the never-written flags do not match the slab");
  const auto frame = static_cast<std::size_t>(height * width);
  for (std::size_t j = 0; j < count.size(); ++j) {
    // Skips frames that to_count marked with -1, while j still steps over their place in the slab.
    if (count[j] < 0) continue;
    const raster::RawValues one =
        std::visit([&](auto s) -> raster::RawValues { return s.subspan(j * frame, frame); }, slab);
    // An empty flag span is passed on as it is, because taking a part of it at j * frame would run
    // past its end.
    add(count[j], count_scaled_frames(one, height, width, scaling, workers,
                                      unwritten.empty() ? unwritten : unwritten.subspan(j * frame, frame)));
  }
}

std::vector<std::string> SourceObservations::after_read() {
  // Before the start nothing is reported, so an open scope stays unmarked and the values are left
  // for the run to count.
  if (!started()) return {};
  if (ObservationScope::report(counts_)) return {};
  // take_lines gives its lines once, so asking before the counts are complete would spend them on
  // a partial tally.
  return counts_->complete() ? counts_->take_lines() : std::vector<std::string>{};
}

}  // namespace quorlib::encoder
