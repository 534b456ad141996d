// A PROJ context that opens nothing but PROJ's own files and records what
// else PROJ asks for. PROJ opens the files that a CRS text names (grids,
// initialisation files, parameter files), looked up as given, in its data
// folders and in the working folder; a FIFO among them blocks the caller for
// ever. What PROJ would open for a text is told by reading the text in this
// context, where every other open is refused, and is what the CRS text check
// refuses (see crs_text.hpp).
//
// PROJ keeps state shared by all contexts (its search paths, its database
// handles): every PROJ call of a recorder runs under one process-wide lock,
// which fork waits for (threads::ForkHeldMutex), so that a child never
// inherits PROJ's own locks held by a thread that is gone.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fork_safe_mutex.hpp"

namespace quorlib::raster {

// The lock of every PROJ call of the CRS checks: the recorders' and GDAL's
// readings of the texts they pass (crs_text.hpp). PROJ's search paths and
// database handles, and SQLite's own locks under them, are shared by the
// whole process; fork waits for this lock, so that a child never inherits
// them held by a thread that is gone. Not recursive: a recorder's methods
// take it themselves.
threads::ForkHeldMutex& proj_lock();

class ProjOpenRecorder {
 public:
  // A fresh context: network off, messages silenced, every open refused but
  // those of PROJ's database (proj_context_get_database_path) and of proj.db
  // and proj.ini in PROJ's data folders (proj_info().searchpath), which are
  // opened read-only. PROJ's data folders and database are read once for the
  // process. RuntimeError when PROJ cannot make a context.
  ProjOpenRecorder();
  ~ProjOpenRecorder();
  ProjOpenRecorder(const ProjOpenRecorder&) = delete;
  ProjOpenRecorder& operator=(const ProjOpenRecorder&) = delete;

  // Creates the object that `text` defines (proj_create: a CRS, an
  // operation or a PROJ pipeline), writes it as GDAL's exporters do (WKT2,
  // GDAL's WKT1, PROJ string, PROJJSON) and asks for the grids of its
  // operations and of those of the systems it is made of (a bound CRS's
  // transformation, a compound CRS's parts, a derived CRS's base), which
  // is where PROJ looks grid lists up; the PROJ string written is read
  // back and its grids asked for too. A text PROJ cannot read is read as
  // far as PROJ gets.
  void read(std::string_view text);
  // The same for WKT as GDAL hands it over (proj_create_from_wkt, not
  // strict), which PROJ never takes for anything but WKT.
  void read_wkt(std::string_view text);
  // The same for the CRS `code` of `authority` in PROJ's database
  // (proj_create_from_database), as GDAL reads "EPSG:4326" or "IGNF:LAMB93".
  void read_from_database(std::string_view authority, std::string_view code);

  // The point (lng, lat) of WGS 84 as (x, y) of the system `target`
  // defines, in the order of a raster's geotransform (easting then
  // northing; longitude then latitude for a geographic system), by the
  // operation PROJ picks among those it can run here, as GDAL's
  // transformation does: grid files that lie in PROJ's own data folders
  // (their real path inside one, a regular file) are opened read-only,
  // without blocking and without network; every other file is refused (and
  // recorded), a grid in the working folder too. Only this call opens grids:
  // reading a text never does. Nothing when PROJ cannot read `target`, has
  // no operation, or the point lies outside its domain.
  std::optional<std::array<double, 2>> lnglat_to(std::string_view target, double lng, double lat);

  // The files PROJ asked for so far (opened, tested for existence, made or
  // removed), in the order asked, each once, as PROJ named them. PROJ's
  // grid listing looks its built-in null grid up under the name the text
  // writes ("null" or "@null"), which every reader of a grid takes as built
  // in; that lookup is left out.
  const std::vector<std::string>& asked() const noexcept;

  // A callback failed (no memory): what PROJ asked for is not known.
  bool failed() const noexcept;

  // lnglat_to opened a grid file: the context holds it in its caches, so
  // that a later reading would not ask for it again.
  bool opened_grids() const noexcept;

  // A path as messages show it: without the data folder PROJ looked it up in.
  std::string shown_name(const std::string& path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorlib::raster
