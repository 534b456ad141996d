#include <cpl_conv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "raster/crs_text.hpp"

namespace raster = quorlib::raster;
namespace fs = std::filesystem;

namespace {

const std::string kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";
const std::string kGeog = "GEOGCRS[\"x\",DATUM[\"d\",ELLIPSOID[\"s\",6378137,298.25]],CS[ellipsoidal,2],"
                          "AXIS[\"lat\",north],AXIS[\"lon\",east],ANGLEUNIT[\"degree\",0.0174532925199433]]";

// ESRI's WKT of EPSG:5972 (ETRS89 / UTM zone 32N + NN2000 height) and
// EPSG:6697 (JGD2011 + JGD2011 (vertical) height), as GDAL writes them: a
// compound CRS as its horizontal and vertical elements side by side.
const std::string kEsriUtm32 =
    "PROJCS[\"ETRS_1989_UTM_Zone_32N\",GEOGCS[\"GCS_ETRS_1989\",DATUM[\"D_ETRS_1989\",SPHEROID[\"GRS_1980\","
    "6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",9.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]";
const std::string kEsriNn2000 =
    "VERTCS[\"NN2000_height\",VDATUM[\"Norway_Normal_Null_2000\"],PARAMETER[\"Vertical_Shift\",0.0],"
    "PARAMETER[\"Direction\",1.0],UNIT[\"Meter\",1.0]]";
const std::string kEsriJgd2011 =
    "GEOGCS[\"GCS_JGD_2011\",DATUM[\"D_JGD_2011\",SPHEROID[\"GRS_1980\",6378137.0,298.257222101]],"
    "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],VERTCS[\"JGD2011_vertical_height\","
    "VDATUM[\"Japanese_Geodetic_Datum_2011_vertical\"],PARAMETER[\"Vertical_Shift\",0.0],"
    "PARAMETER[\"Direction\",1.0],UNIT[\"Meter\",1.0]]";

// A PROJJSON BoundCRS between two copies of WGS 84 whose transformation has
// the method and parameters given (JSON text of the parameter list's items).
std::string bound_json(const std::string& method, const std::string& parameters) {
  const std::string geog =
      R"({"type":"GeographicCRS","name":"WGS 84","datum":{"type":"GeodeticReferenceFrame",)"
      R"("name":"World Geodetic System 1984",)"
      R"("ellipsoid":{"name":"WGS 84","semi_major_axis":6378137,"inverse_flattening":298.257223563}},)"
      R"("coordinate_system":{"subtype":"ellipsoidal","axis":[)"
      R"({"name":"lat","abbreviation":"lat","direction":"north","unit":"degree"},)"
      R"({"name":"lon","abbreviation":"lon","direction":"east","unit":"degree"}]}})";
  return R"({"type":"BoundCRS","source_crs":)" + geog + R"(,"target_crs":)" + geog +
         R"(,"transformation":{"name":"t","method":{"name":")" + method + R"("},"parameters":[)" + parameters + "]}}";
}

// One file parameter of a PROJJSON transformation.
std::string file_param(const std::string& name, const std::string& value) {
  return R"({"name":")" + name + R"(","value":")" + value + R"("})";
}

// A WKT2 BOUNDCRS whose abridged transformation holds `body` after its method.
std::string bound_wkt(const std::string& method, const std::string& body);

struct Refused {
  std::string text;
  std::string why;  // a part of the message
};

std::string bound_wkt(const std::string& method, const std::string& body) {
  const std::string wgs84 =
      "GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS 84\",6378137,298.257223563]],"
      "CS[ellipsoidal,2],AXIS[\"lat\",north],AXIS[\"lon\",east],ANGLEUNIT[\"degree\",0.0174532925199433]]";
  return "BOUNDCRS[SOURCECRS[" + kGeog + "],TARGETCRS[" + wgs84 + "],ABRIDGEDTRANSFORMATION[\"t\",METHOD[\"" + method +
         "\"]," + body + "]]";
}

// Texts that make GDAL or PROJ open files, with a part of the reason given; `file` names an ordinary file.
std::vector<Refused> refused_table(const std::string& file) {
  return {
      {"+init=/tmp/fifo:1", "'init=' parameter"},
      {"+init=epsg:4326", "'init=' parameter"},
      {"+proj=longlat +nadgrids=@/tmp/fifo", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=@null,@/tmp/fifo", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=nullx", "'nadgrids=' parameter"},
      // Only "null" is PROJ's built-in grid: other spellings are files looked up in the working folder, and a
      // PROJ string's value runs to the next blank.
      {"+proj=longlat +nadgrids=@NULL", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=Null", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=@nULL +wktext", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=@@null", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=@null\"x", "'nadgrids=' parameter"},
      {"+proj=longlat +nadgrids=@null]", "'nadgrids=' parameter"},
      {"+proj=longlat +datum=WGS84 +geoidgrids=@NuLL", "'geoidgrids=' parameter"},
      {"+proj=deformation +xy_grids=null +z_grids=NULL", "'z_grids=' parameter"},
      {"PROJCS[\"x\",GEOGCS[\"x\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],UNIT[\"degree\",0.01]],"
       "PROJECTION[\"Mercator_1SP\"],UNIT[\"metre\",1],EXTENSION[\"PROJ4\",\"+proj=merc +nadgrids=@NULL +wktext\"]]",
       "'nadgrids=' parameter"},
      {"PROJCS[\"x\",GEOGCS[\"x\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],UNIT[\"degree\",0.01]],"
       "PROJECTION[\"Mercator_1SP\"],UNIT[\"metre\",1],EXTENSION[\"PROJ4\",\"+proj=merc +nadgrids=@null\"\"x\"]]",
       "'nadgrids=' parameter"},
      {R"({"type":"BoundCRS","transformation":{"method":{"name":)"
       R"("PROJ-based operation method: +proj=pipeline +step +proj=hgridshift +grids=@Null"}}})",
       "'grids=' parameter"},
      {R"({"name":"x","extension":"+proj=merc +nadgrids=@null\"x"})", "'nadgrids=' parameter"},
      {"+proj=longlat +datum=WGS84 +geoidgrids=egm96_15.gtx", "'geoidgrids=' parameter"},
      {"+proj=vgridshift +GRIDS=g.tif", "'GRIDS=' parameter"},
      {"+proj=deformation +xy_grids=a.tif +z_grids=b.tif", "'xy_grids=' parameter"},
      {"+proj=tinshift +file=t.json", "'file=' parameter"},
      {"+proj=defmodel +model=m.json", "'model=' parameter"},
      {"+proj=longlat +init = x:1", "'init=' parameter"},
      {"PROJCS[\"x\",GEOGCS[\"x\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],UNIT[\"degree\",0.01]],"
       "PROJECTION[\"Mercator_1SP\"],UNIT[\"metre\",1],EXTENSION[\"PROJ4\",\"+proj=merc +nadgrids=@/tmp/fifo\"]]",
       "'nadgrids=' parameter"},
      {"VERT_CS[\"x\",VERT_DATUM[\"v\",2005,EXTENSION[\"PROJ4_GRIDS\",\"/tmp/fifo\"]],UNIT[\"metre\",1]]",
       "PROJ4_GRIDS element"},
      // A bare name is a name as well.
      {"VERT_CS[\"x\",VERT_DATUM[\"v\",2005,EXTENSION[PROJ4_GRIDS,\"/tmp/fifo\"]],UNIT[\"metre\",1]]",
       "PROJ4_GRIDS element"},
      {"BOUNDCRS[SOURCECRS[" + kGeog + "],TARGETCRS[" + kGeog +
           "],ABRIDGEDTRANSFORMATION[\"t\",METHOD[\"NTv2\"],ParameterFile[\"Latitude and longitude difference "
           "file\",\"/tmp/fifo\"]]]",
       "PARAMETERFILE element"},
      {R"({"type":"BoundCRS","transformation":{"parameters":[{"name":"f","parameter_file":"/tmp/fifo"}]}})",
       "parameter_file element"},
      // Strings are checked as PROJ reads them: JSON escapes decoded, WKT's doubled quotes undone.
      {R"({"type":"BoundCRS","transformation":{"method":{"name":)"
       R"("PROJ-based operation method: +proj\u003dpipeline +step +init\u003d/tmp/fifo:1"}}})",
       "PROJ-based operation method embeds a projection string whose 'init=' parameter"},
      {R"({"type":"BoundCRS","transformation":{"method":{"name":)"
       R"("PROJ-based operation method: +proj=pipeline +step +hgridshift +grids\u003dFIFO"}}})",
       "'grids=' parameter"},
      {R"({"transformation":{"method":{"name":"PROJ-based operation method: +proj=pipeline +step +i\u006eit=x:1"}}})",
       "'init=' parameter"},
      {R"({"parameters":[{"name":"f","parameter\u005ffile":"/tmp/fifo"}]})", "parameter_file element"},
      {R"({"name":"EPSG:4326\u0000"})", "control character"},
      {R"({"type":"GeographicCRS","name":)", "does not read as JSON"},
      {"BOUNDCRS[SOURCECRS[" + kGeog + "],TARGETCRS[" + kGeog +
           "],ABRIDGEDTRANSFORMATION[\"t\",METHOD[\"PROJ-based operation method: +proj=pipeline +step "
           "+init=\"\"/tmp/fifo:1\"\"\"]]]",
       "PROJ-based operation method embeds a projection string whose 'init=' parameter"},
      {"BOUNDCRS[SOURCECRS[" + kGeog + "],TARGETCRS[" + kGeog +
           "],ABRIDGEDTRANSFORMATION[\"t\",METHOD[\"PROJ-based operation method: +proj=pipeline +step "
           "+proj=hgridshift +grids=/tmp/fifo\"]]]",
       "PROJ-based operation method embeds a projection string whose 'grids=' parameter"},
      // File parameters of transformations, absolute and relative (PROJ looks a relative name up in its
      // data folders and in the working folder), in PROJJSON and in WKT.
      {bound_json("NTv2", file_param("Latitude and longitude difference file", "/tmp/fifo")),
       "parameter 'Latitude and longitude difference file' has a text value"},
      {bound_json("NTv2", file_param("Latitude and longitude difference file", "ntv2_0.gsb")), "has a text value"},
      {bound_json("NTv2", file_param("Latitude and longitude difference file", "/dev/zero")), "has a text value"},
      {bound_json("NTv2", file_param("Latitude and longitude difference file", "/dev/stdin")), "has a text value"},
      {bound_json("NADCON", R"({"name":"Latitude difference file","value":1},)" +
                                file_param("Longitude difference file", "conus.los")),
       "parameter 'Longitude difference file' has a text value"},
      {bound_json("Geographic3D to GravityRelatedHeight (gtx)",
                  file_param("Geoid (height correction) model file", "egm96_15.gtx")),
       "has a text value"},
      {bound_json("Point motion by grid (Canada NTv2_Vel)",
                  file_param("Point motion velocity grid file", "../grids/vel.tif")),
       "has a text value"},
      {bound_json("NTv2", R"({"value":"x.gsb","name":"f"})"), "parameter 'f' has a text value"},
      {bound_json("NTv2", R"({"name":"f","v\u0061lue":"x.gsb"})"), "parameter 'f' has a text value"},
      {bound_json("NTv2", R"({"value":"x.gsb"})"), "has a text value"},
      {R"({"type":"VerticalCRS","name":"h","datum":{"type":"VerticalReferenceFrame","name":"v"},)"
       R"("geoid_model":{"name":"/tmp/fifo"}})",
       "geoid_model element names a geoid model"},
      {R"({"type":"GeographicCRS","name":"x","datum":{"type":"DynamicGeodeticReferenceFrame","name":"d",)"
       R"("frame_reference_epoch":2010,"deformation_models":[{"name":"vel.tif"}]}})",
       "deformation_models element names a deformation model"},
      {"GEOGCRS[\"x\",DYNAMIC[FRAMEEPOCH[2010],MODEL[\"vel.tif\"]],DATUM[\"d\",ELLIPSOID[\"s\",6378137,298.25]],"
       "CS[ellipsoidal,2],AXIS[\"lat\",north],AXIS[\"lon\",east],ANGLEUNIT[\"degree\",0.0174532925199433]]",
       "MODEL element names a deformation model"},
      {bound_wkt("NTv2", "PARAMETERFILE[\"Latitude and longitude difference file\",\"ntv2_0.gsb\"]"),
       "PARAMETERFILE element"},
      {bound_wkt("NADCON", "PARAMFILE[\"Latitude difference file\",\"/tmp/fifo\"]"), "PARAMETERFILE element"},
      {bound_wkt("NTv2", "PARAMETER[\"Latitude and longitude difference file\",\"/dev/zero\"]"),
       "parameter 'Latitude and longitude difference file' has a text value"},
      {bound_wkt("Geographic3D to GravityRelatedHeight (gtx)",
                 "parameter (\"Geoid (height correction) model file\" , \"egm96_15.gtx\")"),
       "has a text value"},
      {"VERTCRS[\"h\",VDATUM[\"v\"],CS[vertical,1],AXIS[\"up\",up],LENGTHUNIT[\"metre\",1],"
       "GEOIDMODEL[\"/tmp/fifo\"]]",
       "GEOIDMODEL element names a geoid model"},
      {"GEOGTRAN[\"t\",GEOGCS[\"a\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],"
       "UNIT[\"degree\",0.01]],GEOGCS[\"b\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],"
       "UNIT[\"degree\",0.01]],METHOD[\"NTv2\"],PARAMETER[\"Dataset_tmp/fifo\",0.0]]",
       "parameter 'Dataset_tmp/fifo' names a grid file"},
      {"GEOGTRAN[\"t\",GEOGCS[\"a\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],"
       "UNIT[\"degree\",0.01]],GEOGCS[\"b\",DATUM[\"d\",SPHEROID[\"s\",6378137,298.25]],PRIMEM[\"G\",0],"
       "UNIT[\"degree\",0.01]],METHOD[\"NTv2\"],PARAMETER[Dataset_fifo,0.0]]",
       "parameter 'Dataset_fifo' names a grid file"},
      // A keyword or string that merely reads like a file element is judged by where it stands: the
      // file element inside a string of another element is still found.
      {bound_wkt("NTv2", "PARAMETERFILE[\"PARAMETER\",\"f\"]"), "PARAMETERFILE element"},
      // WKT is read as one well-formed element: PROJ reads past trailing text, stray brackets and tokens
      // after a string, so what does not read here is not guessed at.
      {"GEOGCS[", "does not read as WKT"},
      {bound_wkt("NTv2", "PARAMETERFILE[\"f\",\"/tmp/fifo\"]") + " x", "does not read as WKT"},
      {bound_wkt("NTv2", "PARAMETERFILE[\"f\",\"/tmp/fifo\"]") + "]", "does not read as WKT"},
      {kGeog + ",PARAMETERFILE[\"f\",\"/tmp/fifo\"]", "does not read as WKT"},
      {bound_wkt("NTv2", "PARAMETERFILE[\"f\",\"/tmp/fifo\"]x"), "does not read as WKT"},
      {bound_wkt("NTv2", "PARAMETERFILE[\"f\",/tmp/fifo]"), "PARAMETERFILE element"},
      {"A" + std::string(200, '[') + std::string(200, ']'), "does not read as WKT"},
      // ESRI's compound form is a horizontal element and one vertical element, each checked as a single element.
      {kEsriUtm32 + ",VERTCS[\"h\",VDATUM[\"v\"],PARAMETER[\"Dataset_fifo\",0.0],UNIT[\"Meter\",1.0]]",
       "parameter 'Dataset_fifo' names a grid file"},
      {kEsriUtm32 + ",VERTCS[\"h\",VDATUM[\"v\",EXTENSION[\"PROJ4_GRIDS\",\"NULL\"]],UNIT[\"Meter\",1.0]]",
       "PROJ4_GRIDS element"},
      {kEsriUtm32.substr(0, kEsriUtm32.size() - 1) + ",EXTENSION[\"PROJ4\",\"+proj=utm +zone=32 +nadgrids=@NULL\"]]," +
           kEsriNn2000,
       "'nadgrids=' parameter"},
      {kEsriNn2000 + "," + kEsriUtm32, "does not read as WKT"},
      {kEsriUtm32 + "," + kEsriNn2000 + "," + kEsriNn2000, "does not read as WKT"},
      {kEsriUtm32 + "," + kEsriNn2000 + ",", "does not read as WKT"},
      {kEsriUtm32 + "," + kEsriUtm32, "does not read as WKT"},
      {kEsriUtm32 + ",\"VERTCS\"", "does not read as WKT"},
      {kEsriUtm32 + "," + kEsriNn2000.substr(0, kEsriNn2000.size() - 1), "does not read as WKT"},
      {kGeog + "," + kEsriNn2000, "does not read as WKT"},
      {"DICT:epsg.wkt,4326", "names a dictionary file"},
      {"  dict:crs.fifo,1", "names a dictionary file"},
      {file, "names a path"},
      {"  " + file + "\n", "names a path"},
      {"ESRI::" + file, "names a path"},
      {"crs/x.prj", "names a path"},
      {"C:\\crs\\x.prj", "names a path"},
      {"~/crs.prj", "names a path"},
      {"file:crs.prj", "names a path"},
      {"http://example.com/crs.wkt", "names a path"},
      {"http://www.opengis.net/def/crs/../../x", "names a path"},
      {std::string("EPSG:4326\0+init=x:1", 19), "control character"},
      {"EPSG:4326\x01", "control character"},
      // PROJ reads a grid list with blanks around its commas ("@null,fifo"): what PROJ would open is refused,
      // named as PROJ asks for it, whatever the text rules make of the text.
      {"+proj=longlat +datum=WGS84 +nadgrids=@null ,fifo +no_defs", "PROJ would open the file 'fifo'"},
      {"+proj=longlat +datum=WGS84 +nadgrids=@null , fifo", "PROJ would open the file 'fifo'"},
      {"+proj=longlat +datum=WGS84 +nadgrids=null\t,\t@fifo +no_defs", "PROJ would open the file '@fifo'"},
      {"+proj=longlat +datum=WGS84 +nadgrids=@null , /etc/passwd +no_defs", "PROJ would open the file '/etc/passwd'"},
      {"+proj=merc +lon_0=0 +nadgrids=@null ,fifo +wktext +type=crs", "PROJ would open the file 'fifo'"},
      {"+proj=pipeline +step +proj=hgridshift +grids=@null ,fifo", "PROJ would open the file 'fifo'"},
      {"+proj=pipeline +step +proj=vgridshift +grids=@null ,/tmp/fifo +multiplier=1",
       "PROJ would open the file '/tmp/fifo'"},
      {bound_wkt("PROJ-based operation method: +proj=hgridshift +grids=@null ,fifo", "PARAMETER[\"x\",0]"),
       "PROJ would open the file 'fifo'"},
      {bound_json("PROJ-based operation method: +proj=hgridshift +grids=@null ,fifo", ""),
       "PROJ would open the file 'fifo'"},
      {bound_json("PROJ-based operation method: +proj=pipeline +step +proj=hgridshift +grids=@null ,/tmp/fifo", ""),
       "PROJ would open the file '/tmp/fifo'"},
      {kEsriUtm32.substr(0, kEsriUtm32.size() - 1) +
           ",EXTENSION[\"PROJ4\",\"+proj=utm +zone=32 +nadgrids=@null ,fifo\"]]," + kEsriNn2000,
       "PROJ would open the file 'fifo'"},
  };
}

TEST(CrsText, TextsThatMakeGdalOrProjOpenFilesAreRefused) {
  const fs::path dir = fs::temp_directory_path() / ("quorlib_crs_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "crs.txt").string();
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("+proj=longlat +datum=WGS84", f);
  std::fclose(f);
  const std::vector<Refused> table = refused_table(file);
  for (const Refused& r : table) {
    SCOPED_TRACE(r.text);
    const std::string message = raster::crs_refusal(r.text);
    EXPECT_EQ(message.rfind("CRS text '", 0), 0u) << message;
    EXPECT_NE(message.find(" refused: "), std::string::npos) << message;
    EXPECT_NE(message.find(r.why), std::string::npos) << message;
    try {
      raster::SpatialRef srs(r.text);
      ADD_FAILURE() << "parsed";
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // A relative name that exists where the process runs is a path too.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_NE(raster::crs_refusal("crs.txt").find("names a path"), std::string::npos);
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// Definitions GDAL reads without opening a file.
std::vector<std::string> parsed_table() {
  return {
      "EPSG:4326",
      "epsg:32633",
      "WGS84",
      "OGC:CRS84",
      "urn:ogc:def:crs:EPSG::32633",
      "http://www.opengis.net/def/crs/EPSG/0/4326",
      "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs",
      "+proj=longlat +ellps=GRS80 +towgs84=0,0,0",
      // The Web Mercator definition older tools write, with PROJ's built-in null grid.
      "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=@null +wktext",
      "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=null +wktext",
      // ESRI's compound CRSs: projected or geographic, with blanks between the elements too.
      kEsriUtm32 + "," + kEsriNn2000,
      kEsriUtm32 + " ,\n " + kEsriNn2000,
      kEsriJgd2011,
      "PROJCS[\"Google Maps Global Mercator\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
      "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Mercator_1SP\"],"
      "PARAMETER[\"central_meridian\",0],PARAMETER[\"scale_factor\",1],PARAMETER[\"false_easting\",0],"
      "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 +b=6378137 "
      "+lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m +nadgrids=@null +wktext  +no_defs\"]]",
      kWgs84Wkt,
      kGeog,
      "GEOGCRS[\"x\",\n  DATUM[\"d\",\n    ELLIPSOID[\"s\",6378137,298.25]],\n  CS[ellipsoidal,2],\n"
      "  AXIS[\"lat\",north],\n  AXIS[\"lon\",east],\n  ANGLEUNIT[\"degree\",0.0174532925199433]]",
      R"({"type":"GeographicCRS","name":"x","datum":{"type":"GeodeticReferenceFrame","name":"d",)"
      R"("ellipsoid":{"name":"s","semi_major_axis":6378137,"inverse_flattening":298.25}},)"
      R"("coordinate_system":{"subtype":"ellipsoidal","axis":[)"
      R"({"name":"lat","abbreviation":"lat","direction":"north","unit":"degree"},)"
      R"({"name":"lon","abbreviation":"lon","direction":"east","unit":"degree"}]}})",
      // Escapes that decode to nothing hostile are fine.
      R"({"type":"GeographicCRS","name":"\u0078 \"y\"","datum":{"type":"GeodeticReferenceFrame","name":"d",)"
      R"("ellipsoid":{"name":"s","semi_major_axis":6378137,"inverse_flattening":298.25}},)"
      R"("coordinate_system":{"subtype":"ellipsoidal","axis":[)"
      R"({"name":"lat","abbreviation":"lat","direction":"north","unit":"degree"},)"
      R"({"name":"lon","abbreviation":"lon","direction":"east","unit":"degree"}]}})",
      // Numeric transformation parameters name no file; the words of file elements in names are only names.
      bound_json("Geocentric translations (geog2D domain)",
                 R"({"name":"X-axis translation","value":-87,"unit":"metre"},)"
                 R"({"name":"Y-axis translation","value":-98,"unit":"metre"},)"
                 R"({"name":"Z-axis translation","value":-121,"unit":"metre"})"),
      bound_wkt("Geocentric translations (geog2D domain)",
                "PARAMETER[\"X-axis translation\",-87,LENGTHUNIT[\"metre\",1]],"
                "PARAMETER[\"Y-axis translation\",-98,LENGTHUNIT[\"metre\",1]],"
                "PARAMETER[\"Z-axis translation\",-121,LENGTHUNIT[\"metre\",1]]"),
      "GEOGCRS[\"PARAMETERFILE[\"\"f\"\",\"\"/tmp/fifo\"\"], GEOIDMODEL, Dataset_x\",DATUM[\"d\","
      "ELLIPSOID[\"s\",6378137,298.25]],CS[ellipsoidal,2],AXIS[\"lat\",north],AXIS[\"lon\",east],"
      "ANGLEUNIT[\"degree\",0.0174532925199433]]",
      "GEOGCRS[\"x \"\"y\"\"\",DATUM[\"d\",ELLIPSOID[\"s\",6378137,298.25]],CS[ellipsoidal,2],"
      "AXIS[\"lat\",north],AXIS[\"lon\",east],ANGLEUNIT[\"degree\",0.0174532925199433]]",
  };
}

TEST(CrsText, DefinitionsGdalKnowsItselfAreParsed) {
  const std::vector<std::string> table = parsed_table();
  for (const std::string& text : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(raster::crs_refusal(text), "");
    const raster::SpatialRef srs(text);
    EXPECT_FALSE(srs.wkt().empty());
  }
  // GDAL's own definitions in every form it writes pass the check, so a container written here reads back.
  for (const char* code : {"EPSG:4326", "EPSG:32633", "EPSG:3857", "EPSG:27700", "EPSG:4267", "EPSG:2056",
                           "EPSG:5498", "EPSG:9000", "+proj=longlat +ellps=intl +towgs84=-87,-98,-121"}) {
    SCOPED_TRACE(code);
    const raster::SpatialRef srs(code);
    const auto h = static_cast<OGRSpatialReferenceH>(srs.handle());
    char* text = nullptr;
    ASSERT_EQ(OSRExportToPROJJSON(h, &text, nullptr), OGRERR_NONE);
    EXPECT_EQ(raster::crs_refusal(text), "") << text;
    CPLFree(text);
    const char* const wkt2[] = {"FORMAT=WKT2_2019", nullptr};
    for (const char* const* options : {static_cast<const char* const*>(nullptr), &wkt2[0]}) {
      text = nullptr;
      ASSERT_EQ(OSRExportToWktEx(h, &text, options), OGRERR_NONE);
      EXPECT_EQ(raster::crs_refusal(text), "") << text;
      EXPECT_NO_THROW(raster::SpatialRef{std::string(text)});
      CPLFree(text);
    }
  }
  // ESRI writes compound CRSs as two elements side by side, and GDAL reads them back as the same compound CRS.
  // A projected 3D CRS is written so too (its ellipsoidal height as a VERTCS) and reads back as a projected CRS.
  struct Esri {
    const char* code;
    bool compound;
  };
  for (const Esri& c : {Esri{"EPSG:9895", false}, Esri{"EPSG:5972", true}, Esri{"EPSG:7405", true},
                        Esri{"EPSG:6697", true}, Esri{"EPSG:5500", true}, Esri{"IGNF:ATIGBONNE.BOURD", true}}) {
    SCOPED_TRACE(c.code);
    const raster::SpatialRef srs(c.code);
    char* text = nullptr;
    const char* const esri[] = {"FORMAT=WKT1_ESRI", nullptr};
    ASSERT_EQ(OSRExportToWktEx(static_cast<OGRSpatialReferenceH>(srs.handle()), &text, esri), OGRERR_NONE);
    const std::string wkt(text);
    CPLFree(text);
    EXPECT_NE(wkt.find("],VERTCS["), std::string::npos) << wkt;
    EXPECT_EQ(raster::crs_refusal(wkt), "") << wkt;
    const raster::SpatialRef back(wkt);
    const auto h = static_cast<OGRSpatialReferenceH>(back.handle());
    if (c.compound)
      EXPECT_TRUE(back.same_as(srs)) << wkt;
    else
      EXPECT_TRUE(OSRIsProjected(h)) << wkt;
  }
  EXPECT_TRUE(OSRIsCompound(static_cast<OGRSpatialReferenceH>(raster::SpatialRef(kEsriJgd2011).handle())));
  EXPECT_TRUE(raster::SpatialRef(kEsriUtm32 + "," + kEsriNn2000).same_as(raster::SpatialRef("EPSG:5972")));
  EXPECT_TRUE(raster::SpatialRef("EPSG:4326").same_as(raster::SpatialRef(kWgs84Wkt)));
  EXPECT_FALSE(raster::SpatialRef("EPSG:4326").same_as(raster::SpatialRef("EPSG:32633")));
}

TEST(CrsText, UnknownTextsAreValueErrorsNamingTheText) {
  const std::vector<std::string> table = {"not a crs", "EPSG:999999999", std::string(300, 'x')};
  for (const std::string& text : table) {
    SCOPED_TRACE(text);
    try {
      raster::SpatialRef srs(text);
      ADD_FAILURE() << "parsed";
    } catch (const quorlib::ValueError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("CRS text '" + text.substr(0, 20), 0), 0u) << message;
      EXPECT_NE(message.find("is not a coordinate reference system GDAL reads"), std::string::npos) << message;
      EXPECT_LT(message.size(), 600u);
    }
  }
}

}  // namespace

TEST(CrsText, SameCrsByTextOrAsGdalJudgesAndShortLabels) {
  const std::string utm32 = raster::SpatialRef("EPSG:32632").wkt(), utm33 = raster::SpatialRef("EPSG:32633").wkt();
  EXPECT_TRUE(raster::same_crs(utm32, utm32));
  EXPECT_TRUE(raster::same_crs("", ""));
  EXPECT_TRUE(raster::same_crs(utm32, "EPSG:32632"));  // one system in two forms
  EXPECT_FALSE(raster::same_crs(utm32, utm33));
  EXPECT_FALSE(raster::same_crs(utm32, ""));
  // A text that names a file is never parsed, so never equal to another.
  EXPECT_FALSE(raster::same_crs("+init=epsg:32632", utm32));
  EXPECT_EQ(raster::crs_label(utm32), "EPSG:32632");
  EXPECT_EQ(raster::crs_label(utm33), "EPSG:32633");
  EXPECT_EQ(raster::crs_label(""), "none");
  EXPECT_NE(raster::crs_label("+init=epsg:32632").find("+init=epsg:32632"), std::string::npos);
}

namespace {

// The files PROJ asks for when it reads the text in a recording context of its own, fresh for the text.
std::vector<std::string> asked_by_proj(const std::string& text) {
  raster::ProjOpenRecorder recorder;
  raster::read_as_gdal_hands_over(text, recorder);
  return recorder.asked();
}

// GDAL's own reading of a text, file and network access off.
bool gdal_reads(const std::string& text) {
  OGRSpatialReference srs;
  const char* const options[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool read = srs.SetFromUserInput(text.c_str(), options) == OGRERR_NONE;
  CPLPopErrorHandler();
  return read;
}

std::vector<std::string> fuzz_seeds() {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(fs::path(QUORLIB_FUZZ_SEEDS) / "fuzz_crs_text")) {
    std::ifstream in(entry.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

}  // namespace

// The check against PROJ itself: a fresh recording context reads every hostile text of the tables, every
// definition GDAL parses and every seed of the fuzz corpus; the check refuses each text for which PROJ asked for a
// file, and refuses for what PROJ would open only such texts. Each text is checked twice, the second time with the
// contexts and the remembered texts the first check left behind.
TEST(CrsProjOpens, TheCheckRefusesExactlyWhatProjWouldOpen) {
  std::vector<std::string> texts;
  for (const Refused& r : refused_table("/tmp/quorlib-no-such-crs-file")) texts.push_back(r.text);
  for (const std::string& text : parsed_table()) texts.push_back(text);
  for (const std::string& text : fuzz_seeds()) texts.push_back(text);
  std::size_t opened = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::vector<std::string> asked = asked_by_proj(text);
    opened += !asked.empty();
    for (int round = 0; round < 2; ++round) {
      const std::string message = raster::crs_refusal(text);
      if (!asked.empty()) {
        EXPECT_NE(message, "") << "PROJ asks for " << asked.front();
      }
      if (message.find("PROJ would open") != std::string::npos) {
        EXPECT_FALSE(asked.empty()) << message;
      }
    }
  }
  // The texts whose grid lists hold blanks around a comma, at least, make PROJ ask for files.
  EXPECT_GE(opened, 11u);
  // PROJ's own reading of the null grid, of authority codes and of plain definitions asks for nothing.
  for (const char* text : {"+proj=longlat +datum=WGS84 +nadgrids=@null +no_defs", "EPSG:4326", "EPSG:27700",
                           "+proj=longlat +ellps=GRS80 +nadgrids=null +type=crs"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(asked_by_proj(text), std::vector<std::string>{});
    EXPECT_EQ(raster::crs_refusal(text), "");
  }
}

// Every form GDAL writes PROJ's database definitions in passes the check, and PROJ asks for no file reading it,
// but the PROJ strings of compound systems whose heights come from a geoid model: GDAL writes the model as a
// grid (+geoidgrids=), which PROJ looks up in its data folders and in the working folder: the check refuses
// them. The database (some 13000 systems) is sampled: every 47th system in GDAL's order, a fixed sample.
TEST(CrsProjOpens, DatabaseDefinitionsInEveryFormGdalWritesPassAndOpenNothing) {
  constexpr int kStride = 47;
  int count = 0;
  OSRCRSInfo** list = OSRGetCRSInfoListFromDatabase(nullptr, nullptr, &count);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> codes;
  for (int i = 0; i < count; i += kStride) codes.push_back(std::string(list[i]->pszAuthName) + ":" + list[i]->pszCode);
  OSRDestroyCRSInfoList(list);
  ASSERT_GT(codes.size(), 200u);
  int forms = 0, geoid_grids = 0, unread = 0;
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    std::optional<raster::SpatialRef> srs;
    try {
      srs.emplace(code);
    } catch (const quorlib::ValueError& e) {
      // Some systems of the database are beyond GDAL's reading; none is refused.
      EXPECT_EQ(std::string(e.what()).find(" refused: "), std::string::npos) << e.what();
      continue;
    }
    const auto h = static_cast<OGRSpatialReferenceH>(srs->handle());
    std::vector<std::string> texts;
    char* text = nullptr;
    for (const char* format : {"FORMAT=WKT1", "FORMAT=WKT2_2019", "FORMAT=WKT1_ESRI"}) {
      const char* const options[] = {format, nullptr};
      if (OSRExportToWktEx(h, &text, options) == OGRERR_NONE && text) texts.emplace_back(text);
      CPLFree(text);
      text = nullptr;
    }
    if (OSRExportToPROJJSON(h, &text, nullptr) == OGRERR_NONE && text) texts.emplace_back(text);
    CPLFree(text);
    text = nullptr;
    if (OSRExportToProj4(h, &text) == OGRERR_NONE && text && *text) texts.emplace_back(text);
    CPLFree(text);
    for (const std::string& t : texts) {
      SCOPED_TRACE(t);
      const std::vector<std::string> asked = asked_by_proj(t);
      const std::string message = raster::crs_refusal(t);
      if (t.starts_with("+") && t.find("+geoidgrids=") != std::string::npos) {
        EXPECT_NE(message, "");
        ++geoid_grids;
      } else if (!gdal_reads(t)) {
        // A form GDAL writes but does not read back: ESRI's VERTCS alone and the PROJ string "+vunits=m" of a
        // vertical system are refused before PROJ sees them, as every text GDAL does not read; a PROJ string
        // that PROJ cannot make a system of passes.
        EXPECT_TRUE(message.empty() || message.find("is not a coordinate reference system GDAL reads") != std::string::npos)
            << message;
        EXPECT_EQ(asked, std::vector<std::string>{});
        ++unread;
      } else {
        EXPECT_EQ(asked, std::vector<std::string>{});
        EXPECT_EQ(message, "");
        ++forms;
      }
    }
  }
  EXPECT_GT(forms, 800);
  EXPECT_GT(geoid_grids, 0);
  EXPECT_LT(unread, forms / 20);
}

namespace {

// The 41-byte text whose reading took PROJ seconds: neither a PROJ string ("+pro" and "j=" apart) nor anything
// else GDAL reads, which PROJ would look up by name in its database.
const std::string kBrokenProjString = "+pro" + std::string(10, '\xa3') + "j=longlat + ,fifo\" +no_defs";

// A text of "EPSG:" and "+" that PROJ reads neither as a code nor as a compound of two (it has more than one
// colon past the first part), so looks up by name: over two seconds in the fuzz build.
const std::string kCodesByName = "EPSG:  +inihinihBEPSG:  +ini" + std::string(5, '\xff') + "+pro" +
                                 std::string(8, '\xa3') + "at + ,fi \"" + std::string(20, '\xff') +
                                 "EPSG:  +inihBO\xc0sit 034=\xff +no_d-wa2l3efs6";

}  // namespace

// What GDAL reads as a CRS, with GDAL's own reading as the reference: a text GDAL does not read (or hands to PROJ
// in a form PROJ would search its database for by name) is refused before PROJ sees it; every other form passes.
TEST(CrsText, OnlyTextsGdalReadsAsACrsReachProj) {
  const std::string pound(5, '\xa3');
  const std::vector<std::string> refused = {
      kBrokenProjString,
      "+proj" + pound + "=longlat +datum=WGS84",
      "+projx=longlat +datum=WGS84",
      "x\t+proj=longlat +datum=WGS84",
      "not a crs",
      "WGS 84 UTM zone 31N",
      "urn:ogc:def:crs:abc",
      "urn:ogc:def:crs:a:b:c:d",
      "urn:opengis:crs:a:b",
      "EPSG:4326+urn:ogc:def:crs:x",
      "EPSG:4326+x:y:z",
      kCodesByName,
      "urn:ogc:def:crs:EPSG::4326:x:y",
      // PROJ knows a compound URN only in lower case.
      "URN:ogc:def:crs,crs:EPSG::4326,crs:EPSG::5773",
      "TIMECRS[\"t\",TDATUM[\"d\"],CS[temporal,1],AXIS[\"time\",future],TIMEUNIT[\"day\",86400]]",
      "+title=" + pound,
      "a:b:c",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(gdal_reads(text));
    const std::string message = raster::crs_refusal(text);
    EXPECT_EQ(message.rfind("CRS text '", 0), 0u) << message;
    EXPECT_TRUE(message.find("is not a coordinate reference system GDAL reads") != std::string::npos ||
                message.find("would search its database for it by name") != std::string::npos)
        << message;
    EXPECT_EQ(asked_by_proj(text), std::vector<std::string>{});
  }
  const std::vector<std::string> read = {
      "EPSG:4326",
      "EPSGA:4326",
      "EPSG:4326 ",
      "EPSG:32631+5773",
      "EPSG:4326@2020",
      "urn:ogc:def:crs:EPSG::32631",
      "URN:OGC:DEF:CRS:EPSG::4326",
      "urn:x-ogc:def:crs:EPSG:6.3:4326",
      "urn:ogc:def:crs:OGC::AUTO42001:-117:33",
      "urn:ogc:def:crs,crs:EPSG::4326,crs:EPSG::5773",
      "http://www.opengis.net/def/crs/OGC/1.3/CRS84",
      "OGC:CRS84",
      "CRS:27",
      "NAD83",
      "wgs84",
      "osgb:BNG",
      "IGNF:LAMB93",
      "ESRI:102100",
      "ESRI::+proj=merc",
      "+title=x +proj=longlat",
      "+ellps=WGS84 +proj=longlat",
      " +proj=longlat +datum=WGS84",
      "+proj=longlat\t+datum=WGS84",
      // WKT after a blank is not WKT to GDAL, but one holding "+proj" goes to PROJ as a PROJ string, and PROJ
      // reads it as WKT.
      "\nPROJCS[\"Google Maps Global Mercator\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
      "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Mercator_1SP\"],"
      "PARAMETER[\"central_meridian\",0],UNIT[\"metre\",1],EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 +b=6378137 "
      "+lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m +nadgrids=@null +wktext  +no_defs\"]]",
  };
  for (const std::string& text : read) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(gdal_reads(text));
    EXPECT_EQ(raster::crs_refusal(text), "");
  }
}

// Recorders are made, used and destroyed by many threads at once (each check takes one from the pool or makes
// one): PROJ's search paths and database, shared by every context, are read once and every PROJ call is under
// one lock. The sanitized build reports what a race leaves.
TEST(CrsProjOpens, RecordersAreMadeAndUsedByManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i, &failures] {
      for (int round = 0; round < 3; ++round) {
        raster::ProjOpenRecorder recorder;
        raster::read_as_gdal_hands_over("EPSG:" + std::to_string(32601 + (i * 3 + round) % 60), recorder);
        raster::read_as_gdal_hands_over("+proj=utm +zone=" + std::to_string(1 + i) + " +datum=WGS84", recorder);
        if (!recorder.asked().empty()) failures[i] = recorder.asked().front();
        // Checks of texts no other thread checks: each takes a recorder of the pool or makes one.
        const std::string text = "+proj=tmerc +lon_0=" + std::to_string(i) + "." + std::to_string(round) + " +ellps=GRS80";
        if (const std::string message = raster::crs_refusal(text); !message.empty()) failures[i] = message;
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}
