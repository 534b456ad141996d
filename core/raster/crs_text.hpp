// Coordinate reference system texts, which mostly come from files (a
// container's meta.json, a frame series' metadata.json, a collection file).
// GDAL's user-input parser takes far more than WKT and authority codes: a
// text naming a file is read, and a PROJ string's +init= and grid parameters,
// WKT's parameter files and grid extensions make PROJ open the files they
// name even with GDAL's file access switched off; a FIFO named there blocks
// the parse for ever. Every CRS text is therefore checked before it is parsed
// (crs_refusal), and parsed with file and network access off.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "raster/proj_recorder.hpp"

namespace quorlib::raster {

// Why the CRS text must not be parsed, as the whole message ("CRS text
// '<text>' refused: ..."), or "" when it may be. Structured texts are read
// as PROJ reads them and refused for every element that makes PROJ or GDAL
// open a file:
//   - PROJ strings (and every string inside WKT or PROJJSON): parameters
//     that name files or grids (+init=, +nadgrids=, +geoidgrids=, +grids=,
//     +xy_grids=, +file=, ... with or without the "+"; only PROJ's built-in
//     null grid, exactly "null" or "@null", names no file: "@NULL" is a
//     file), also inside a "PROJ-based operation method"; a value ends at a
//     blank, as PROJ splits a PROJ string;
//   - PROJJSON, parsed and walked: a parameter whose "value" is a string
//     (PROJ takes it for a file name, looked up as given, in its data
//     folders and in the working folder), a "parameter_file" member, a
//     geoid model and a dynamic frame's deformation models; keys and strings are judged after their escapes are
//     decoded, and text starting with "{" that does not read as JSON is
//     refused;
//   - WKT, read by its bracket structure (WKT1 and WKT2): PARAMETERFILE (or
//     PARAMFILE), a PARAMETER whose value is a quoted string or that names
//     one of ESRI's grid datasets ("Dataset_..."), GEOIDMODEL, a dynamic
//     frame's MODEL (or VELOCITYGRID) and GDAL's PROJ4_GRIDS extension; strings with their doubled quotes undone.
//     Text starting as WKT that is not exactly one well-formed element, or
//     ESRI's compound form (a PROJCS or GEOGCS element, a comma and one
//     VERTCS element, each checked as a single element is), is refused
//     (PROJ reads past such faults).
// Refused too are texts holding a control character, GDAL's dictionary
// references ("DICT:<file>,<code>") and texts naming a path: an authority
// code or name that holds a "/" or "\" (a URL other than the opengis.net
// definitions, which GDAL resolves itself), starts with "~", or names
// something that exists in the file system.
// Refused next is a text GDAL's user-input reader (OSRSetFromUserInput) does
// not read as a CRS: neither WKT (by GDAL's keywords), a PROJ string
// (holding "+proj" or "+init"), PROJJSON nor an authority code (EPSG:...,
// <authority>:<code>, a URN, an opengis.net URL, AUTO:..., OGC:..., WGS84
// and the other names GDAL builds itself); so is one that GDAL would hand
// PROJ in a form PROJ does not read as written ("+projx=...", a URN of too
// few parts), which PROJ would look up by name in its whole database
// (seconds for a short text). An empty text passes.
// A text these rules let pass is then read by PROJ itself, in a context that
// refuses and records every open (read_as_gdal_hands_over), and refused,
// naming the file, when PROJ asked for any file but its own database and
// configuration: PROJ's reading of a text (its grid lists, which it reads
// with blanks around the commas, say) is then what is judged.
std::string crs_refusal(std::string_view text);

// Reads the text into the recorder as GDAL hands it to PROJ: after "ESRI::";
// WKT through PROJ's WKT reader, each element of ESRI's compound form also
// on its own; a PROJ string as a CRS ("+type=crs" added where it is
// missing), PROJJSON, URNs and URLs as written; authority codes and the
// systems GDAL builds itself from PROJ's database. A text GDAL does not read
// as a CRS is not read. What the recorder was asked for is what crs_refusal
// refuses after its rules.
void read_as_gdal_hands_over(std::string_view text, ProjOpenRecorder& recorder);

// Whether PROJ's proj_create reads `text` by its form rather than searching
// its whole database for it by name (up to seconds, for a short text):
// PROJJSON, WKT, a PROJ string, an OGC URL, a WMS AUTO code,
// "<authority>:<code>" (also a compound "<authority>:<code>+<code>" or
// "<a>:<code>+<b>:<code>") and the URN forms PROJ knows. WKT is told by
// GDAL's keywords, a part of PROJ's: a text that starts with one of PROJ's
// other keywords is sorted by the remaining forms and, matching none,
// counts as a name.
bool proj_reads_by_form(std::string_view text) noexcept;

// ValueError with crs_refusal's message when the text is refused.
void check_crs_text(std::string_view text);

// A parsed coordinate reference system (GDAL's OGRSpatialReferenceH).
class SpatialRef {
 public:
  // Checks the text (check_crs_text), then parses it with GDAL's user-input
  // rules, file and network access off. ValueError naming the text when it
  // is refused or GDAL cannot parse it.
  explicit SpatialRef(const std::string& text);

  // The OGRSpatialReferenceH, owned by this object.
  void* handle() const noexcept { return srs_.get(); }
  // The definition as WKT (GDAL's default form).
  std::string wkt() const;
  // The same system by GDAL's CRS equality.
  bool same_as(const SpatialRef& other) const;
  // A short name for messages: "EPSG:32632" where the definition carries or
  // GDAL identifies an authority code, else the system's name.
  std::string label() const;

 private:
  struct Free {
    void operator()(void* srs) const noexcept;
  };
  std::unique_ptr<void, Free> srs_;
};

// A point of WGS 84 given as (latitude, longitude) in degrees, as the (x, y)
// of `crs` in the order of a raster's geotransform (easting then northing;
// longitude then latitude for a geographic system), by the operation GDAL's
// coordinate transformation takes, with the grids installed in PROJ's data
// folders and no other file (ProjOpenRecorder::lnglat_to). ValueError when
// PROJ has no such transformation to `crs` or the point lies outside its
// domain.
std::array<double, 2> latlng_to_crs(const SpatialRef& crs, double lat, double lng);

// Two CRS definitions (authority codes, WKT or PROJ texts) describe the same
// system. Equal texts are equal without parsing; a text that SpatialRef
// refuses or cannot parse is unequal to any other.
bool same_crs(const std::string& left, const std::string& right);

// SpatialRef(text).label(), or the text itself (cut short) when it is
// refused or GDAL cannot parse it; "none" for an empty text.
std::string crs_label(const std::string& text);

}  // namespace quorlib::raster
