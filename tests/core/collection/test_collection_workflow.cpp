// The collection workflow object: settings, admission and the member table,
// the collection file round trip, the member cache, the memory check and the
// report, band and time selection, and the planning of queries.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "archive_fixtures.hpp"
#include "collection/workflow.hpp"
#include "common/errors.hpp"

namespace cl = quorlib::collection;
namespace js = quorlib::json;
using archive_fixtures::ScratchDir;
using archive_fixtures::write_file;

namespace {

// ------------------------------------------------------------- settings

TEST(CollectionSettings, DefaultsByModeAndChecks) {
  // The setting's own value wins over the default of its mode. With the same 64 GiB passed in,
  // native_wgpu defaults to 1 GiB and native_cpu to 4 GiB, while an explicit 5 comes back as 5,
  // with no lower bound applied.
  constexpr std::int64_t GiB = cl::kGiB;
  EXPECT_EQ(cl::cache_limit_setting("native_wgpu", std::nullopt, 64 * GiB), GiB);
  EXPECT_EQ(cl::cache_limit_setting("native_cpu", std::nullopt, 64 * GiB), 4 * GiB);
  EXPECT_EQ(cl::cache_limit_setting("native_cuda", 5, 64 * GiB), 5);
  EXPECT_EQ(cl::max_open_setting("native_cuda", std::nullopt), 2);
  EXPECT_EQ(cl::max_open_setting("native_cpu", std::nullopt), 8);
  EXPECT_EQ(cl::max_open_setting("native_cpu", 3), 3);
  // Without an explicit count the default follows the third argument within bounds: 16 gives 4, 2
  // gives 2, and -1 still leaves one worker. In native_wgpu the same 16 gives 1.
  EXPECT_EQ(cl::workers_setting("native_cpu", std::nullopt, 16), 4);
  EXPECT_EQ(cl::workers_setting("native_cpu", std::nullopt, 2), 2);
  EXPECT_EQ(cl::workers_setting("native_cpu", std::nullopt, -1), 1);
  EXPECT_EQ(cl::workers_setting("native_wgpu", std::nullopt, 16), 1);
  // An explicit zero or negative count is an error; it is not swapped for the default.
  EXPECT_THROW(cl::max_open_setting("native_cpu", 0), quorlib::ValueError);
  EXPECT_THROW(cl::workers_setting("native_cpu", -2, 4), quorlib::ValueError);

  // The last field is the worker count, which is what job_workers falls back on when the call
  // names none: 3 for cpu here.
  const cl::Settings cpu{"native_cpu", 1, 1, 1, 3}, gpu{"native_wgpu", 1, 1, 1, 1};
  EXPECT_EQ(cl::job_workers(cpu, std::nullopt, "no"), 3);
  EXPECT_EQ(cl::job_workers(gpu, 1, "no"), 1);
  EXPECT_THROW(cl::job_workers(cpu, 0, "no"), quorlib::ValueError);
  try {
    // The refusal text is the caller's third argument, thrown word for word. One worker passes in
    // a GPU mode, as checked above; the second one is what gets refused.
    cl::job_workers(gpu, 2, "parallel member queries currently require mode='native_cpu'");
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "parallel member queries currently require mode='native_cpu'");
  }
  // The two rotation terms are compared with zero exactly. Negative zero equals zero, so it
  // passes; 1e-9 already counts as rotated, as there is no tolerance; NaN equals nothing and so is
  // never north-up.
  EXPECT_TRUE(cl::north_up(0.0, -0.0));
  EXPECT_FALSE(cl::north_up(1e-9, 0.0));
  EXPECT_FALSE(cl::north_up(0.0, std::nan("")));
}

// ------------------------------------------------------ a collection with fakes

struct FakeDataset final : cl::MemberDataset {
  // The dataset carries its path so that the close hook and the cache tests can tell which one
  // they were handed.
  explicit FakeDataset(std::string h) : href(std::move(h)) {}
  std::string href;
};

// Hooks over containers described in a table (path -> metadata), recording
// what the collection asks of them.
struct Fakes {
  std::map<std::string, cl::MemberMeta> metas;
  // Openings are recorded by member id, closings by the dataset's path, and invalidations by the
  // key the collection passes, so expected lists differ in form between them.
  std::vector<std::string> opened, closed, invalidated, log;
  std::int64_t resident = 2048;
  bool replace_cache = false;

  // The lambdas capture this, so the Fakes object must stay in place and outlive each collection
  // built from its hooks. The fixture holds it as a member while the collections are locals of the
  // tests, which gives that order.
  cl::Hooks hooks() {
    cl::Hooks h;
    // A path that was never registered makes at() throw std::out_of_range, so a test must call
    // container() before adding a file that exists.
    h.read_meta = [this](const std::string& p) { return metas.at(p); };
    h.open_member = [this](const cl::Member& m) {
      opened.push_back(m.id);
      return std::make_shared<FakeDataset>(m.href);
    };
    h.open_dataset = [this](const cl::Member& m) -> cl::Dataset {
      // A null result means that nothing replaces the cache, and the collection goes on to its own
      // cache and the open_member hook.
      if (!replace_cache) return nullptr;
      log.push_back("replaced " + m.id);
      return std::make_shared<FakeDataset>("replaced");
    };
    // The downcast holds because both opening hooks hand out FakeDataset objects and nothing else.
    h.close_dataset = [this](cl::MemberDataset& d) { closed.push_back(static_cast<FakeDataset&>(d).href); };
    h.invalidate_source = [this](const std::string& key) { invalidated.push_back(key); };
    h.resident_bytes = [this] { return resident; };
    h.close_pool = [this] { log.push_back("pool closed"); };
    h.ensure_memory = [](std::int64_t) {};
    return h;
  }
};

// A tile of 2 x 2 pixels of 30 units, so 60 units on a side, placed by its upper left corner.
// Tiles made with west 0 and west 60 share an edge and agree in CRS, resolution, bands and times,
// so they fit in one collection. The leading 3 of the shape matches the three times.
cl::MemberMeta grid_meta(double west, double north) {
  cl::MemberMeta m;
  m.bbox = {west, north - 60, west + 60, north};
  m.xres = m.yres = 30.0;
  m.crs = "EPSG:32633";
  m.bands = js::Array{js::Object{{"name", "red"}}, js::Object{{"name", "nir"}}};
  m.times = {"2023-01-01T00:00:00Z", "2023-01-11T00:00:00Z", "2023-01-21T00:00:00Z"};
  m.shape = {3, 2, 2, 2};
  return m;
}

class CollectionFixture : public ::testing::Test {
 protected:
  // Puts a four-byte file on disk, since admission looks at the real file for its existence, size
  // and modification time, and registers the metadata that the read_meta hook will return for it.
  // The bytes themselves are never parsed by the fakes.
  std::string container(const std::string& name, cl::MemberMeta meta) {
    const std::string path = dir / name;
    write_file(path, "qrva");
    fakes.metas[path] = std::move(meta);
    return path;
  }
  // The memory limit of 1000 bytes, the model cache of 1 GiB and the two workers turn up again in
  // the refusal and report texts below; changing them here changes those expectations.
  cl::Collection make(std::int64_t max_open = 8) {
    return cl::Collection(cl::Settings{"native_cpu", 1000, cl::kGiB, max_open, 2}, fakes.hooks());
  }
  ScratchDir dir;
  Fakes fakes;
};

TEST_F(CollectionFixture, AdmissionKeepsTheGridAndTheIndex) {
  cl::Collection c = make();
  // The later id is made and passed first, and one suffix is in upper case, so the checks below
  // cover both the sorting and a suffix match that ignores case.
  const std::string b = container("b.qrva", grid_meta(60, 0)), a = container("a.QRVA", grid_meta(0, 0));
  const std::vector<std::string> both{b, a};
  EXPECT_EQ(c.add(both), 2);
  ASSERT_EQ(c.members().size(), 2u);
  EXPECT_EQ(c.members()[0].id, "a");  // sorted by id, the stem without its suffix
  EXPECT_EQ(c.members()[1].href, b);
  // The size of the file on disk, the four characters container() wrote, not a size derived from
  // the shape.
  EXPECT_EQ(c.members()[0].size_bytes, 4);
  EXPECT_GT(c.members()[0].modified_ns, 0);
  EXPECT_EQ(c.members()[0].shape, (std::vector<std::int64_t>{3, 2, 2, 2}));
  // The union of both tiles: x runs from 0 to 60 in a and from 60 to 120 in b, and both span y
  // from -60 to 0.
  EXPECT_EQ(c.bounds(), (std::array<double, 4>{0, -60, 120, 0}));
  // The index is one flat run of doubles, four for each member in the order of members(), so the
  // box of member i starts at 4 * i.
  EXPECT_EQ(std::vector<double>(c.bbox_index().begin(), c.bbox_index().end()),
            (std::vector<double>{0, -60, 60, 0, 60, -60, 120, 0}));
  EXPECT_EQ(c.band_names(), (std::vector<std::string>{"red", "nir"}));
  EXPECT_EQ(c.crs().as_string(), "EPSG:32633");
  EXPECT_EQ(c.timestamps().size(), 3u);

  // The same path again refreshes its member; another file of the same id is refused.
  const std::vector<std::string> again{a};
  EXPECT_EQ(c.add(again), 1);
  EXPECT_EQ(c.members().size(), 2u);
  // A different directory but the same stem, so the id "a" collides while the path does not. The
  // clash is on the id, which is what remove() and the messages use.
  const std::string other = container("sub/a.qrva", grid_meta(200, 0));
  const std::vector<std::string> dup{other};
  try {
    c.add(dup);
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "duplicate member id 'a'; rename one file or remove the old member");
  }
  const std::vector<std::string> missing{dir / "gone.qrva"};
  EXPECT_THROW(c.add(missing), quorlib::FileNotFoundError);
  try {
    // An empty list is an error of its own, and the second argument goes into the message as
    // given, quotes included.
    c.add({}, "'none/*.qrva'");
    ADD_FAILURE();
  } catch (const quorlib::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "no .qrva files matched 'none/*.qrva'");
  }
  // None of the three failed calls added or dropped a member.
  EXPECT_EQ(c.members().size(), 2u);
}

TEST_F(CollectionFixture, AdmissionRefusesAnotherGrid) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here because the lambdas in the table capture nothing.
    void (*change)(cl::MemberMeta&);
    const char* message;
  };
  const Case table[] = {
      {"crs", [](cl::MemberMeta& m) { m.crs = "EPSG:4326"; }, ": CRS 'EPSG:4326' does not match collection CRS 'EPSG:32633'"},
      {"no-crs", [](cl::MemberMeta& m) { m.crs.reset(); }, ": CRS None does not match collection CRS 'EPSG:32633'"},
      {"res", [](cl::MemberMeta& m) { m.xres = 31; }, ": resolution (31.0, 30.0) does not match (30.0, 30.0)"},
      {"bands", [](cl::MemberMeta& m) { m.bands.pop_back(); }, ": band names do not match the collection"},
      {"times", [](cl::MemberMeta& m) { m.times.pop_back(); }, ": time axis does not match the collection"},
  };
  // One collection serves the whole table. That works because each refusal must leave it with its
  // single first member, which the size check at the end of the loop confirms before the next case
  // relies on it.
  cl::Collection c = make();
  const std::vector<std::string> first{container("a.qrva", grid_meta(0, 0))};
  c.add(first);
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    // Each case starts from a tile that would be admitted next to the first one and spoils one
    // property, so the message can come from that property alone.
    cl::MemberMeta meta = grid_meta(60, 0);
    k.change(meta);
    const std::string path = container(std::string(k.name) + ".qrva", meta);
    const std::vector<std::string> one{path};
    try {
      c.add(one);
      ADD_FAILURE() << "admitted";
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), path + k.message);
    }
    EXPECT_EQ(c.members().size(), 1u);
  }
}

TEST_F(CollectionFixture, RemoveClosesAndForgetsTheMember) {
  cl::Collection c = make();
  const std::string a = container("a.qrva", grid_meta(0, 0)), b = container("b.qrva", grid_meta(60, 0));
  const std::vector<std::string> both{a, b};
  c.add(both);
  // Only a is opened, so there is a cached dataset for remove() to close; the closed list below
  // then holds that one path.
  c.open_dataset(c.members()[0]);
  EXPECT_FALSE(c.remove("nothing"));
  // Removal by id closes the open dataset, drops it from the cache and invalidates the source
  // under the member's path, not under its id.
  EXPECT_TRUE(c.remove("a"));
  EXPECT_EQ(fakes.closed, (std::vector<std::string>{a}));
  EXPECT_EQ(fakes.invalidated, (std::vector<std::string>{a}));
  EXPECT_TRUE(c.open_keys().empty());
  EXPECT_TRUE(c.remove(b));  // by path
  EXPECT_TRUE(c.members().empty());
  // With the last member gone, the fields taken from the members return to null or empty instead
  // of keeping the old grid.
  EXPECT_TRUE(c.crs().is_null());
  EXPECT_FALSE(c.resolution());
  EXPECT_TRUE(c.band_names().empty());
  EXPECT_FALSE(c.bounds());
}

TEST_F(CollectionFixture, FileRoundTripAndPathRule) {
  cl::Collection c = make();
  // A collection that was neither saved nor loaded has no path to fall back on, so saving without
  // one is refused.
  EXPECT_THROW(c.save(std::nullopt), quorlib::ValueError);
  const std::vector<std::string> both{container("a.qrva", grid_meta(0, 0)), container("sub/b.qrva", grid_meta(60, 0))};
  c.add(both);
  // The test never creates "out", so the path has to be normalised before writing. The returned
  // path and path() both carry the short form.
  const std::string target = c.save(dir / "out/../coll.json");
  EXPECT_EQ(target, dir / "coll.json");
  EXPECT_EQ(c.path(), target);
  cl::Collection back = make();
  back.load(target);
  ASSERT_EQ(back.members().size(), 2u);
  // The member in the subdirectory comes back with its full path, so a loaded collection can open
  // it without further resolving.
  EXPECT_EQ(back.members()[1].href, dir / "sub/b.qrva");
  EXPECT_EQ(back.members()[1].bbox, c.members()[1].bbox);
  EXPECT_EQ(back.crs(), c.crs());
  EXPECT_EQ(back.resolution(), c.resolution());
  EXPECT_EQ(back.band_names(), c.band_names());
  EXPECT_EQ(back.timestamps(), c.timestamps());
  const auto doc = cl::read_collection_file(target, target);
  EXPECT_EQ(doc.members.size(), 2u);
  // An empty collection stores null grid fields.
  cl::Collection empty = make();
  const std::string e = empty.save(dir / "empty.json");
  cl::Collection empty_back = make();
  // Loading accepts those nulls and leaves the collection without a CRS or a resolution.
  empty_back.load(e);
  EXPECT_TRUE(empty_back.crs().is_null());
  EXPECT_FALSE(empty_back.resolution());
}

TEST_F(CollectionFixture, MemberCacheEvictsTheLeastRecentlyUsed) {
  // Room for two open members, so that the third one forces an eviction.
  cl::Collection c = make(2);
  const std::vector<std::string> three{container("a.qrva", grid_meta(0, 0)), container("b.qrva", grid_meta(60, 0)),
                                       container("c.qrva", grid_meta(120, 0))};
  c.add(three);
  // Taken after the last add, since a later add or remove could change the table under the
  // reference.
  const auto& m = c.members();
  c.open_dataset(m[0]);
  c.open_dataset(m[1]);
  c.open_dataset(m[0]);  // a hit: nothing opened or closed
  EXPECT_EQ(fakes.opened, (std::vector<std::string>{"a", "b"}));
  // After a, b, a the least recently used is b, although a was opened first. Opening c therefore
  // closes b, and the keys read a, c from oldest to newest.
  c.open_dataset(m[2]);
  EXPECT_EQ(fakes.closed, (std::vector<std::string>{m[1].href}));
  EXPECT_EQ(c.open_keys(), (std::vector<std::string>{m[0].href, m[2].href}));
  // A replaced cache serves instead of the collection's own.
  fakes.replace_cache = true;
  // dataset() asks the open_dataset hook first. The replacement is returned without an open_member
  // call, so the count stays at the three openings made so far.
  EXPECT_EQ(static_cast<FakeDataset&>(*c.dataset(m[1])).href, "replaced");
  EXPECT_EQ(fakes.opened.size(), 3u);
  fakes.replace_cache = false;
  // With the replacement off, b is no longer cached and is opened again, which evicts a and leaves
  // c, b.
  EXPECT_EQ(static_cast<FakeDataset&>(*c.dataset(m[1])).href, m[1].href);
  // Evictions have already filled this list; clearing it leaves just what close() itself does.
  fakes.closed.clear();
  c.close();
  // The remaining datasets are closed from the oldest to the newest.
  EXPECT_EQ(fakes.closed, (std::vector<std::string>{m[2].href, m[1].href}));
  EXPECT_EQ(fakes.log.back(), "pool closed");
  EXPECT_TRUE(c.open_keys().empty());
}

TEST_F(CollectionFixture, OnlyRegularContainersOpen) {
  cl::Collection c = make();
  // Built by hand and never added, so the checks must come from open_member() itself and not from
  // admission.
  cl::Member m{"x", dir / "x.txt", {0, 0, 1, 1}, {}, 0, 0};
  // No x.txt exists either, yet the error is the ValueError: the suffix is checked before the file
  // is looked for.
  EXPECT_THROW(c.open_member(m), quorlib::ValueError);
  m.href = dir / "x.qrva";
  EXPECT_THROW(c.open_member(m), quorlib::FileNotFoundError);
  // Both refusals came before the hook was called.
  EXPECT_TRUE(fakes.opened.empty());
}

TEST_F(CollectionFixture, MemoryCheckAndReport) {
  cl::Collection c = make();
  // The limit is inclusive: exactly 1000 bytes pass. The 1025 bytes below are refused and shown as
  // 1.0 KiB, since 1025 / 1024 rounds to 1.0, while the limit stays in bytes because it is under
  // 1024.
  EXPECT_FALSE(c.memory_refusal(1000));
  EXPECT_EQ(c.memory_refusal(1025).value(),
            "query output requires approximately 1.0 KiB, exceeding the configured 1000 B memory limit; use "
            "stream=True, specify out='result.npy', reduce the spatial resolution, or query a shorter time range");
  // Without members the grid lines read None, and the band line keeps its padding with nothing
  // after it. The 2.0 KiB is the 2048 returned by the resident_bytes hook.
  EXPECT_EQ(c.info(),
            "QRVACollection: <unsaved>\n  members:       0\n  bounds:        None\n  crs:           None\n"
            "  resolution:    None\n  bands:         \n  timestamps:    0\n  memory limit:  1000 B\n"
            "  model cache:   2.0 KiB/1.00 GiB\n  open files:    0/8\n  workers:       2");
  const std::vector<std::string> one{container("a.qrva", grid_meta(0, 0))};
  c.add(one);
  const std::string info = c.info();
  EXPECT_NE(info.find("  bounds:        (0.0, -60.0, 60.0, 0.0)\n"), std::string::npos);
  EXPECT_NE(info.find("  bands:         red, nir\n"), std::string::npos);
}

// ------------------------------------------------------------ selections

cl::TimeValue integer(std::int64_t i) { return {i, std::to_string(i), std::to_string(i), std::to_string(i)}; }
// A time given as text: it has no integer, and the last form is the quoted one that error messages
// show. integer() above fills the number and leaves its last form unquoted.
cl::TimeValue key(const std::string& k) { return {std::nullopt, k, k, "'" + k + "'"}; }

// Folds both kinds of step into one number so that a table can compare them. An axis index stays
// as it is, from 0 up; the caller's value k becomes -100 - k, so value 0 is -100 and value 1 is
// -101, and the two ranges cannot meet.
std::vector<std::int64_t> indices(const std::vector<cl::TimeStep>& steps) {
  std::vector<std::int64_t> out;
  for (const auto& s : steps) out.push_back(s.is_given ? -100 - static_cast<std::int64_t>(s.given) : s.index);
  return out;
}

TEST_F(CollectionFixture, BandsAndTimesResolve) {
  cl::Collection c = make();
  const std::vector<std::string> one{container("a.qrva", grid_meta(0, 0))};
  c.add(one);
  using B = std::vector<cl::BandValue>;
  EXPECT_EQ(c.resolve_bands(std::nullopt), (std::vector<std::int64_t>{0, 1}));
  // Names and positions may be mixed, and the result keeps the order asked for: nir is 1, then
  // position 0.
  EXPECT_EQ(c.resolve_bands(B{std::string("nir"), std::int64_t{0}}), (std::vector<std::int64_t>{1, 0}));
  try {
    c.resolve_bands(B{std::string("blue")});
    ADD_FAILURE();
  } catch (const quorlib::KeyError& e) {
    EXPECT_STREQ(e.what(), "unknown band 'blue'; available bands: ['red', 'nir']");
  }
  EXPECT_THROW(c.resolve_bands(B{std::int64_t{2}}), quorlib::IndexError);

  // An integer is a position on the axis, while text is matched as a moment in time: "+00:00"
  // equals the stored "Z", and a bare date means its midnight.
  EXPECT_EQ(c.timestamp_index(integer(2)), 2);
  EXPECT_EQ(c.timestamp_index(key("2023-01-11T00:00:00+00:00")), 1);
  EXPECT_EQ(c.timestamp_index(key("2023-01-21")), 2);
  // The axis has three times, so 3 is the first position past the end.
  EXPECT_THROW(c.timestamp_index(integer(3)), quorlib::IndexError);
  try {
    c.timestamp_index(key("2024-01-01"));
    ADD_FAILURE();
  } catch (const quorlib::KeyError& e) {
    EXPECT_STREQ(e.what(), "timestamp '2024-01-01' is not in the observed time axis");
  }

  using K = cl::TimeRequest::Kind;
  struct Case {
    cl::TimeRequest request;
    bool interpolate;
    std::vector<std::int64_t> expected;  // -100 - k: the caller's value k
  };
  // A stop value is kept when stepping forward: stop 1 gives 0 and 1. Stepping by -2 from 2 with
  // stop 0 gives only 2. With interpolation a list is passed through whole, even for the value 2
  // that is on the axis, hence -100 and -101; a request for all times still gives indices.
  const std::vector<Case> table = {
      {{K::All, {}, {}, {}, {}}, false, {0, 1, 2}},
      {{K::All, {}, {}, {}, {}}, true, {0, 1, 2}},
      {{K::Slice, {}, key("2023-01-11"), std::nullopt, {}}, false, {1, 2}},
      {{K::Slice, {}, std::nullopt, integer(1), {}}, false, {0, 1}},
      {{K::Slice, {}, integer(2), integer(0), -2}, false, {2}},
      {{K::List, {integer(2), key("2023-01-01")}, {}, {}, {}}, false, {2, 0}},
      {{K::List, {integer(2), key("2023-01-05")}, {}, {}, {}}, true, {-100, -101}},
      {{K::One, {key("2023-01-21")}, {}, {}, {}}, false, {2}},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(indices(c.resolve_times(table[i].request, table[i].interpolate)), table[i].expected);
  }
  // A step of zero is refused, and so is any slice when interpolating, here one with no ends at
  // all.
  EXPECT_THROW(c.resolve_times({K::Slice, {}, {}, {}, 0}, false), quorlib::ValueError);
  EXPECT_THROW(c.resolve_times({K::Slice, {}, {}, {}, {}}, true), quorlib::ValueError);

  const std::vector<cl::TimeValue> observed{integer(2), integer(0)};
  // Observed times are labelled from the axis in the order asked for, so positions 2 and 0 give
  // the last and first timestamps. With interpolation the values keep their own text.
  EXPECT_EQ(c.time_labels(observed, false), (std::vector<std::string>{"2023-01-21T00:00:00Z", "2023-01-01T00:00:00Z"}));
  EXPECT_EQ(c.time_labels(observed, true), (std::vector<std::string>{"2", "0"}));
  const std::vector<cl::TimeValue> all{integer(0), integer(1), integer(2)};
  // All needs every time of the axis and no interpolation. The same three values with
  // interpolation become Many, as do two of the three without it, and a single one becomes One.
  EXPECT_EQ(c.time_selector(all, false), cl::TimeSelector::All);
  EXPECT_EQ(c.time_selector(all, true), cl::TimeSelector::Many);
  EXPECT_EQ(c.time_selector(std::span(all).first(1), false), cl::TimeSelector::One);
  EXPECT_EQ(c.time_selector(observed, false), cl::TimeSelector::Many);
}

TEST_F(CollectionFixture, TimesWithoutAnAxisPassThrough) {
  cl::Collection c = make();
  using K = cl::TimeRequest::Kind;
  // With no members there is no axis to look up. All falls back to the single index 0, and a slice
  // becomes one given step even though its request lists no values.
  EXPECT_EQ(indices(c.resolve_times({K::All, {}, {}, {}, {}}, false)), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(indices(c.resolve_times({K::Slice, {}, {}, {}, {}}, false)), (std::vector<std::int64_t>{-100}));
  EXPECT_EQ(indices(c.resolve_times({K::List, {integer(5), key("x")}, {}, {}, {}}, false)),
            (std::vector<std::int64_t>{-100, -101}));
  const std::vector<cl::TimeValue> given{{std::nullopt, "2020-01-01T00:00:00Z", "2020-01-01 00:00:00+00:00", ""}};
  // Without interpolation the label is the second text of the value, and with it the first, so the
  // two must be filled separately when they differ.
  EXPECT_EQ(c.time_labels(given, false), (std::vector<std::string>{"2020-01-01 00:00:00+00:00"}));
  EXPECT_EQ(c.time_labels(given, true), (std::vector<std::string>{"2020-01-01T00:00:00Z"}));
}

// -------------------------------------------------------------- planning

struct CallFormCase {
  // In the order of check_call_form's arguments: four neighbouring bools, so swapping two still
  // compiles.
  bool points, bbox, stream, out;
  const char* refusal;  // empty when the form is accepted
};

class CollectionCallForm : public ::testing::TestWithParam<CallFormCase> {};

TEST_P(CollectionCallForm, OneTargetAndNoStreamedFile) {
  const auto& c = GetParam();
  try {
    cl::check_call_form(c.points, c.bbox, c.stream, c.out);
    // Reached only when nothing was thrown. A form that should have been refused fails here,
    // because its expected text is not empty.
    EXPECT_STREQ(c.refusal, "");
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CollectionCallForm,
    ::testing::Values(CallFormCase{true, false, false, false, ""}, CallFormCase{false, true, true, false, ""},
                      CallFormCase{false, true, false, true, ""},
                      CallFormCase{false, false, false, false, "provide exactly one of points= or bbox="},
                      CallFormCase{true, true, false, false, "provide exactly one of points= or bbox="},
                      // the target is checked first
                      CallFormCase{true, true, true, true, "provide exactly one of points= or bbox="},
                      CallFormCase{true, false, true, true, "stream=True and out= cannot be used together"}));

// The parameterised cases are registered with the prefix "Forms/", so this plain test can share
// the suite name without sharing its fixture.
TEST(CollectionCallForm, ResultsAreWrittenToNpyFilesOnly) {
  // The last suffix decides, whatever its case, and a trailing slash is ignored. A name that is
  // nothing but ".npy" has no suffix and is refused, as is "r.npy.tmp", whose last suffix is
  // ".tmp".
  for (const char* ok : {"out/r.npy", "R.NPY", "/tmp/a.b.Npy", "x.npy/"}) EXPECT_NO_THROW(cl::check_output_file(ok)) << ok;
  for (const char* bad : {"r.npz", "r", ".npy", "dir/.npy", "r.npy.tmp", "npy", "r.npy."}) {
    try {
      cl::check_output_file(bad);
      ADD_FAILURE() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "the first collection release supports out= only for .npy files");
    }
  }
}

TEST(CollectionPlanning, PointJobsPerMemberInBatches) {
  // Entry i is the member that holds point i, or -1 for none. Member 0 has rows 2 and 5, member 1
  // has rows 0, 3, 4 and 6, and row 1 appears in no job. In batches of two, member 1 splits into
  // 0, 3 and 4, 6, with jobs in member order and rows ascending.
  const std::vector<std::int64_t> assign{1, -1, 0, 1, 1, 0, 1};
  const auto batched = cl::plan_point_jobs(assign, 2, false);
  ASSERT_EQ(batched.size(), 3u);
  EXPECT_EQ(batched[0].member, 0u);
  EXPECT_EQ(batched[0].rows, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(batched[1].rows, (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(batched[2].rows, (std::vector<std::int64_t>{4, 6}));
  // The last argument turns batching off: one job for each member, whatever the batch size.
  const auto whole = cl::plan_point_jobs(assign, 2, true);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1].rows, (std::vector<std::int64_t>{0, 3, 4, 6}));
  const std::vector<std::int64_t> nowhere{-1, -1};
  EXPECT_TRUE(cl::plan_point_jobs(nowhere, 4, false).empty());
  // A pool serves only several jobs with several workers.
  const std::tuple<std::int64_t, std::size_t, bool> pools[] = {{1, 5, false}, {4, 1, false}, {4, 0, false}, {2, 2, true}};
  for (const auto& [workers, jobs, parallel] : pools) EXPECT_EQ(cl::parallel_jobs(workers, jobs), parallel);
}

TEST(CollectionPlanning, AnswerShapes) {
  using S = std::vector<std::int64_t>;
  using A = std::array<std::int64_t, 3>;
  // The expected counts are points, times and bands, and the answer always comes back with all
  // three axes, so callers need not handle the squeezed forms.
  EXPECT_EQ(cl::answer_shape(S{5, 1, 2}, 5, 1, 2), (A{5, 1, 2}));
  EXPECT_EQ(cl::answer_shape(S{5, 2}, 5, 1, 2), (A{5, 1, 2}));  // one time without its axis
  EXPECT_EQ(cl::answer_shape(S{2}, 1, 1, 2), (A{1, 1, 2}));     // one point and one time
  EXPECT_EQ(cl::answer_shape(S{3, 2}, 1, 3, 2), (A{1, 3, 2}));  // one point, several times
  try {
    cl::answer_shape(S{4}, 5, 3, 2);
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "member answer has shape (4,), expected (5, 3, 2)");
  }
  // The right number of axes does not help when one length is wrong: three bands where two were
  // asked for.
  EXPECT_THROW(cl::answer_shape(S{5, 3, 3}, 5, 3, 2), quorlib::ValueError);
  // Four bytes for each value, so 2 * 3 * 4 = 24. An overflowing product stops at INT64_MAX, which
  // a limit check still sees as too large, and a zero factor gives 0 even beside INT64_MAX.
  EXPECT_EQ(cl::float32_bytes({2, 3}), 24);
  EXPECT_EQ(cl::float32_bytes({INT64_MAX / 2, 3}), INT64_MAX);
  EXPECT_EQ(cl::float32_bytes({0, INT64_MAX}), 0);
}

TEST(CollectionPlanning, WindowsInRunsOfTimes) {
  const std::vector<double> sizes{2, 2.9, -5};
  // Fractions are cut off, 2.9 to 2, and anything below one is raised to 1, so a window always
  // advances.
  EXPECT_EQ(cl::chunk_sizes(sizes), (std::array<std::int64_t, 3>{2, 2, 1}));
  const std::vector<double> two{1, 2};
  EXPECT_THROW(cl::chunk_sizes(two), quorlib::ValueError);
  // The grid has 3 rows and 2 columns, so windows of 2 x 2 start at rows 0 and 2. Three times in
  // runs of two give 0 to 2 and 2 to 3, with the end excluded. The windows run fastest: the whole
  // grid is covered for one run before the next begins.
  cl::WindowPlan plan(cl::OutputGrid{3, 2, 1.0, 1.0}, {2, 2, 2}, 3);
  std::vector<std::array<std::int64_t, 4>> seen;  // row_off, col_off, t0, t1
  while (auto b = plan.next())
    seen.push_back({b->window.row_off, b->window.col_off, static_cast<std::int64_t>(b->t0), static_cast<std::int64_t>(b->t1)});
  const std::vector<std::array<std::int64_t, 4>> expected{{0, 0, 0, 2}, {2, 0, 0, 2}, {0, 0, 2, 3}, {2, 0, 2, 3}};
  EXPECT_EQ(seen, expected);
  // No times means no windows, not a window with an empty run.
  cl::WindowPlan none(cl::OutputGrid{3, 2, 1.0, 1.0}, {2, 2, 2}, 0);
  EXPECT_FALSE(none.next());
}

TEST_F(CollectionFixture, BoxJobsAndGrids) {
  cl::Collection c = make();
  // With no members there is no resolution to fall back on, so a grid cannot be derived.
  EXPECT_THROW(c.output_grid({0, 0, 10, 10}, std::nullopt, std::nullopt), quorlib::ValueError);
  const std::vector<std::string> both{container("a.qrva", grid_meta(0, 0)), container("b.qrva", grid_meta(60, 0))};
  c.add(both);
  // Each job carries the request clipped to its member. The box ends at 200 and 10, beyond both
  // tiles, so a keeps x 50 to 60, b keeps 60 to 120, and y is cut at 0 for both.
  const auto jobs = c.box_jobs({50, -30, 200, 10});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].second, (std::array<double, 4>{50, -30, 60, 0}));
  EXPECT_EQ(jobs[1].second, (std::array<double, 4>{60, -30, 120, 0}));
  EXPECT_TRUE(c.box_jobs({200, 0, 300, 10}).empty());
  // A box without width is an error, while one that merely misses all the members gives an empty
  // list.
  EXPECT_THROW(c.box_jobs({10, 0, 10, 5}), quorlib::ValueError);
  // At the members' resolution of 30, 120 units make 4 columns and 60 units make 2 rows.
  const auto native = c.output_grid({0, -60, 120, 0}, std::nullopt, std::nullopt);
  EXPECT_EQ(native.width, 4);
  EXPECT_EQ(native.height, 2);
  // The shape is rows then columns and wins over a resolution given with it: the width is 5, where
  // a resolution of 1 would make it 120.
  const auto shaped = c.output_grid({0, -60, 120, 0}, std::array<double, 2>{1, 1}, std::array<std::int64_t, 2>{3, 5});
  EXPECT_EQ(shaped.width, 5);
  // Flat x, y pairs: (1, -1) lies in a, (61, -1) in b, and (500, 0) in neither, which gives the -1
  // that plan_point_jobs skips.
  const std::vector<double> xy{1, -1, 61, -1, 500, 0};
  EXPECT_EQ(c.route(xy), (std::vector<std::int64_t>{0, 1, -1}));
}

}  // namespace
