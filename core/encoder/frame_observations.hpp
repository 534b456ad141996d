// The observation counts of the frames a streaming source hands over, each
// frame counted once however often it is read again, through the one
// observation rule, and their warning lines printed once.
//
// Who counts: a source that counts its own frames (the package's Zarr source,
// which counts its raw values under its fill values and valid range) keeps a
// SourceObservations; any other source is counted by the streaming run over
// the values it returns (with the rule's defaults: a non-finite value is a gap
// of its band, a pixel without a finite band is nodata). The run tells the
// two apart per read, whatever wraps the source: it opens an
// ObservationScope around each read of its source, and a self-counting
// source that the read reaches reports its counts to that scope (on the
// reading thread), so the run leaves those values alone and prints that
// source's lines with its own after the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/frame_transform.hpp"
#include "raster/values.hpp"
#include "values/observation.hpp"

namespace quorlib::encoder {

// The rule's counts of `values` (pixels x `bands` values, band-fastest),
// worked through a bounded buffer whatever their number. ValueError for a
// band count that is not positive or values that are not whole pixels.
values::ObservationCounts count_frame_values(raster::RawValues values, std::int64_t bands);
// The pixels of `values` (as count_frame_values takes them) that the same
// rule keeps: `valid` receives 1 for a pixel with an observed band and 0 for
// a pixel every band of which is a gap (one flag per pixel). ValueError as
// count_frame_values, or for a flag count that is not the pixel count.
void observed_pixels(raster::RawValues values, std::int64_t bands, std::span<std::uint8_t> valid);

// The counts of the frames of one source; every member may be called from
// any thread.
class FrameObservations {
 public:
  // `frame_count` frames of the source, `bands` values per pixel. Once every
  // frame is counted without an observation, the adding call throws the
  // invalid-value error "no observed value in " + `refuse_as`, when given.
  FrameObservations(std::int64_t frame_count, std::int64_t bands,
                    std::optional<std::string> refuse_as = std::string("the cube"));

  // Counts the frames of `values` (frames.size() frames one after another,
  // frame k being source frame frames[k]) that were not counted before.
  // ValueError for a frame number outside the source or values that are not
  // whole frames.
  void add(std::span<const std::int64_t> frames, raster::RawValues values);
  // Adds the counts of frame `frame` that the caller counted; false (nothing
  // added) when the frame was counted before.
  bool add_frame(std::int64_t frame, const values::ObservationCounts& counts);
  // Marks `frame` counted without counts (its values are another's to count).
  void leave_out(std::int64_t frame);

  bool counted(std::int64_t frame) const;
  // Every frame is counted.
  bool complete() const;
  values::ObservationCounts counts() const;
  // The warning lines of the counts so far.
  std::vector<std::string> lines() const;
  // The same, to the first caller only (nothing after): the lines a caller
  // prints, so that each is printed once.
  std::vector<std::string> take_lines();

 private:
  std::size_t checked(std::int64_t frame) const;
  // Marks frame f counted; throws the refusal once the last one is.
  void mark(std::size_t f);

  mutable std::mutex mutex_;
  std::int64_t bands_;
  std::optional<std::string> refuse_as_;
  std::vector<bool> counted_;
  std::int64_t remaining_;
  values::ObservationCounts counts_;
  bool taken_ = false;
};

// The counts of one streaming run: those of the sources that counted the
// frames the run read themselves, and the run's own of the values no source
// counted.
class RunObservations {
 public:
  // The run's own counts: `frame_count` frames of `bands` values per pixel,
  // refused as "the cube" once every frame is read without an observation.
  RunObservations(std::int64_t frame_count, std::int64_t bands);

  // Counts what a read returned (see FrameObservations::add).
  void add(std::span<const std::int64_t> frames, raster::RawValues values) { own_.add(frames, values); }
  // A source's own counts, reported by a read of the run (kept once).
  void adopt(const std::shared_ptr<FrameObservations>& source);
  // The lines to print after the run: each source's not printed before,
  // then the run's own.
  std::vector<std::string> take_lines();

 private:
  std::mutex mutex_;
  FrameObservations own_;
  std::vector<std::shared_ptr<FrameObservations>> sources_;
};

// A read of a run's source, on the calling thread, from construction to
// destruction; scopes nest (the innermost one is open).
class ObservationScope {
 public:
  explicit ObservationScope(RunObservations& run);
  ~ObservationScope();
  ObservationScope(const ObservationScope&) = delete;
  ObservationScope& operator=(const ObservationScope&) = delete;

  // Called by a self-counting source after a read: hands `counts` to the
  // scope open on this thread; false when none is open (the source then
  // prints its own lines).
  static bool report(const std::shared_ptr<FrameObservations>& counts);
  // A source of this read counted the frames it read.
  bool source_counted() const noexcept { return source_counted_; }

 private:
  RunObservations& run_;
  ObservationScope* outer_;
  bool source_counted_ = false;
};

// The counts a source keeps of the frames it reads itself (frame numbers of
// its selection). Until counting starts, the frames a read returns are the
// caller's to count (an in-memory loader counts the volume it read); the
// source starts counting when it is asked for its metadata, and from then
// on counts each frame it reads once, before it is transformed.
class SourceObservations {
 public:
  // `frame_count` frames of one band each.
  explicit SourceObservations(std::int64_t frame_count);

  // A read returned `frames`: before counting starts they are left to the
  // caller. ValueError for a frame outside the source.
  void returned(std::span<const std::int64_t> frames);
  bool started() const;

  // Where the source's frames lie in its store: `positions[k]` the store
  // position of frame k, `chunk_frames` the frames of one time chunk.
  struct StoredFrames {
    std::span<const std::int64_t> positions;
    std::int64_t chunk_frames = 1;
  };
  // Counts `frames` (frame numbers that share a time chunk, in store order,
  // kFramesPerCount at most), one count per frame in that order.
  using CountFrames = std::function<std::vector<values::ObservationCounts>(std::span<const std::int64_t> frames)>;
  static constexpr std::size_t kFramesPerCount = std::size_t{1} << 16;

  // Starts counting (a later call does nothing and returns nothing): the
  // frames returned before are left out; then frames are counted in order
  // as long as all of them together hold at most `budget_bytes` of raw
  // values (height x width values of `item_size` bytes a frame: a small
  // store is counted whole here and reported at once), and past that, a
  // time chunk's frames at a time, until one frame holds an observation
  // when no read returned a frame before. The frames go to count_frames in
  // the groups a read takes together (frame_groups: frames of one time
  // chunk, as many as a row of all of them keeps within the budget, cut to
  // kFramesPerCount), so that a chunk holding many frames is decoded for
  // all of them at once, not once a frame. When every frame is then counted without an observation,
  // and none was returned before, throws the invalid-value error "no
  // observed value in " + `what`. Returns the lines to print now: all of
  // them once every frame is counted, else none. ValueError when
  // `stored` does not give a position per frame or count_frames not a
  // count per frame.
  std::vector<std::string> start(std::int64_t height, std::int64_t width, std::int64_t item_size,
                                 std::int64_t budget_bytes, const std::string& what, StoredFrames stored,
                                 const CountFrames& count_frames);

  // For each distinct frame of a read (gather.distinct; `wanted` the frame
  // numbers asked for, as gather_frames took them): the frame number to
  // count, or -1 when it is not counted (counting has not started, or it was
  // counted before).
  std::vector<std::int64_t> to_count(std::span<const std::int64_t> wanted, const FrameGather& gather) const;
  // Adds the counts of `frame` (counted once).
  void add(std::int64_t frame, const values::ObservationCounts& counts);
  // Adds the counts of the frames of `slab` (count.size() frames of height x
  // width raw values, one after another) that `count` numbers (-1: not
  // counted), each as count_scaled_frames counts it under `scaling` and the
  // never-written flags `unwritten` (empty, or one per value of the slab).
  void add_frames(raster::RawValues slab, std::int64_t height, std::int64_t width,
                  std::span<const std::int64_t> count, const FrameScaling& scaling, int workers,
                  std::span<const std::uint8_t> unwritten = {});

  // After a read, once counting has started: its counts go to the run whose
  // scope is open on this thread; without one, returns the lines to print
  // (all of them, once, when every frame is counted; else none).
  std::vector<std::string> after_read();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FrameObservations> counts_;
  std::vector<bool> returned_;
  bool started_ = false;
};

}  // namespace quorlib::encoder
