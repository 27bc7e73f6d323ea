// Writes the Turtle files of cathedrix.lv2 from the effect's parameter table,
// so the plug-in's ranges, defaults, units and names are never written twice.
//
//   cathedrix-lv2-turtle FOLDER MINOR MICRO BINARY
//
// writes FOLDER/manifest.ttl (the two plug-ins and the factory presets),
// FOLDER/cathedrix.ttl (their description) and FOLDER/presets/<id>.ttl, one
// preset of the stereo plug-in per factory IR in FOLDER/impulses.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "effect/CathedrixParameters.h"
#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"

using cathedrix_lv2::portIndex;

namespace {

// Shared head of each Turtle file written here. Turtle rejects a prefixed name whose prefix has
// not been declared, so this has to be streamed first, before any statement. The rsz prefix is not
// in it: main() adds that to cathedrix.ttl alone, where the notify port needs it.
const char* kPrefixes =
    "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix log:   <http://lv2plug.in/ns/ext/log#> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
    "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work:  <http://lv2plug.in/ns/ext/worker#> .\n\n";

// Formats a table value as a Turtle number that reads back as the same float. It is meant for
// finite values: infinity or NaN would come out as words, which are not Turtle numbers.
std::string number(float value) {
  std::ostringstream text;
  // Nine significant digits are enough to restore any float exactly, at the price of showing its
  // rounding: 0.1f comes out as 0.100000001. A value such as 70 still prints as plain 70, with no
  // trailing zeros.
  text.precision(9);
  text << value;
  // The search for "e" matters as much as the one for the point: 1e9 prints as 1e+09, and ".0"
  // behind an exponent would be a syntax error. So 70 becomes 70.0, while 0.5 and 1e+09 pass
  // unchanged.
  std::string s = text.str();
  // Turtle reads "70" as an integer: keep every value a decimal.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Maps a row's unit to the LV2 units vocabulary. A unit without a case here is not an error:
// writeControl then leaves the units:unit line out. Booleans take that way and are marked
// lv2:toggled instead.
std::string unitFor(const CathedrixParameter& row) {
  switch (row.unit) {
    case kCathedrixUnit_Decibels: return "units:db";
    case kCathedrixUnit_EqualPowerCrossfade: return "units:pc";  // the table's values are percent
    case kCathedrixUnit_Percent: return "units:pc";
    case kCathedrixUnit_Milliseconds: return "units:ms";
    case kCathedrixUnit_Hertz: return "units:hz";
    default: return "";
  }
}

// The Impulse choices as lv2:scalePoint lines.
std::string impulseScalePoints(const std::string& indent) {
  // Builds one lv2:scalePoint predicate with a comma-separated list of objects: File first, then
  // the factory responses in table order, then the unit impulse. Four factory rows thus give six
  // entries. Neither the first line's indent nor the closing semicolon may be doubled: the indent
  // comes from here, the semicolon from the caller.
  std::ostringstream out;
  out << indent << "lv2:scalePoint [ rdfs:label \"File\" ; rdf:value " << cathedrix_lv2::kImpulseFile << " ]";
  // The index, not just the row, is needed because factoryChoice() turns it into the port value.
  // The presets use the same mapping, so reordering the table changes which value stands for which
  // response.
  for (unsigned i = 0; i < sizeof cathedrix_lv2::kFactoryIRs / sizeof cathedrix_lv2::kFactoryIRs[0]; ++i)
    out << " ,\n"
        << indent << "  [ rdfs:label \"" << cathedrix_lv2::kFactoryIRs[i].label
        << "\" ; rdf:value " << cathedrix_lv2::factoryChoice(i) << " ]";
  // kImpulseUnit is also written as the Impulse port's maximum, so the value of any added choice
  // has to stay within 0 to kImpulseUnit.
  out << " ,\n" << indent << "  [ rdfs:label \"Unit impulse\" ; rdf:value " << cathedrix_lv2::kImpulseUnit << " ]";
  return out.str();
}

// One plug-in of the bundle. Both are described by the same code; the channel count selects their
// port groups, the number of audio ports and the index of every port.
struct Variant {
  // Also the stem of the port group URIs, which are this text followed by _in or _out.
  const char* uri;
  const char* name;
  const char* symbol;
  // 1 or 2: writeAudioPorts() has names for a single centre channel or a left and right pair, and
  // would call every channel after the first "Right".
  unsigned channels;
};

// The manifest, the editor's port notifications and the descriptions all loop over this table. The
// factory presets do not: they name the stereo URI directly.
const Variant kVariants[] = {
    {CATHEDRIX_LV2_STEREO_URI, "Cathedrix", "stereo", 2},
    {CATHEDRIX_LV2_MONO_URI, "Cathedrix Mono", "mono", 1},
};

// Writes one port block per channel for one direction. It expects the caller to have opened the
// first bracket, and leaves a fresh one open behind its last port, so another port must follow.
// For two inputs the symbols are in_l and in_r; for one it is plain in.
void writeAudioPorts(std::ostream& out, const Variant& v, bool input) {
  // Used twice: as the start of the port symbol and as the ending of the group URI. The latter has
  // to equal the _in and _out groups that writePlugin() declares, or the ports would belong to an
  // undescribed group.
  const char* side = input ? "in" : "out";
  const char* sideName = input ? "Input" : "Output";
  for (unsigned c = 0; c < v.channels; ++c) {
    const char* channel = v.channels == 1 ? "" : c == 0 ? " Left" : " Right";
    const char* suffix = v.channels == 1 ? "" : c == 0 ? "_l" : "_r";
    const char* designation = v.channels == 1 ? "pg:center" : c == 0 ? "pg:left" : "pg:right";
    // The index depends on the channel count as well as on the channel, so the same kind of port
    // can sit at different indices in the mono and the stereo plug-in.
    out << "    a lv2:AudioPort , lv2:" << sideName << "Port ;\n"
        << "    lv2:index " << portIndex(input ? cathedrix_lv2::kAudioIn : cathedrix_lv2::kAudioOut, v.channels, c)
        << " ;\n"
        << "    lv2:symbol \"" << side << suffix << "\" ;\n"
        << "    lv2:name \"" << sideName << channel << "\" ;\n"
        << "    pg:group <" << v.uri << "_" << side << "> ;\n"
        << "    lv2:designation " << designation << " ;\n"
        << "  ] , [\n";
  }
}

// Writes the two port groups and then the plug-in itself, as one long statement. The ports form a
// chain of bracketed blocks: every writer fills the block that is open, and "] , [" closes it and
// opens the next. Moving or removing a port means keeping these separators in balance, since one
// stray bracket makes the whole file unreadable.
void writePlugin(std::ostream& out, const Variant& v, unsigned minor, unsigned micro) {
  const char* group = v.channels == 1 ? "pg:MonoGroup" : "pg:StereoGroup";
  // The groups are subjects of their own and end with a full stop, so they must be complete before
  // the plug-in's statement begins. pg:source tells hosts that the output group carries the
  // processed input group.
  out << "<" << v.uri << "_in>\n"
      << "  a " << group << " , pg:InputGroup ;\n"
      << "  lv2:symbol \"in\" ;\n"
      << "  rdfs:label \"Input\" .\n\n"
      << "<" << v.uri << "_out>\n"
      << "  a " << group << " , pg:OutputGroup ;\n"
      << "  lv2:symbol \"out\" ;\n"
      << "  rdfs:label \"Output\" ;\n"
      << "  pg:source <" << v.uri << "_in> .\n\n";

  // From here to the final "] ." everything is said about this one subject, so each predicate ends
  // in a semicolon. The last line of this chain opens the first port block, which
  // writeAudioPorts() fills.
  out << "<" << v.uri << ">\n"
      << "  a lv2:Plugin , lv2:ReverbPlugin ;\n"
      << "  doap:name \"" << v.name << "\" ;\n"
      << "  lv2:project <" << CATHEDRIX_LV2_URI << "> ;\n"
      << "  doap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n"
      << "  lv2:minorVersion " << minor << " ;\n"
      << "  lv2:microVersion " << micro << " ;\n"
      << "  rdfs:comment \"A zero-latency convolution reverb: the input convolved with an impulse response, mixed "
         "with the dry signal.\" ;\n"
      // No lv2:hardRTCapable: run() allocates nothing and reads no file, but
      // the engine's threaded render path can block on a lock (a State's
      // accumulator lock, taken after a failed try while its worker finishes
      // a product, the wait for a late worker in pop, the worker's wake-up
      // mutex).
      // Nothing required: hosts that give only control ports (ecasound,
      // PipeWire's filter-chain, ffmpeg) run it with the Impulse choice.
      << "  lv2:optionalFeature urid:map , work:schedule , opts:options , bufsz:boundedBlockLength , state:mapPath ,"
         " state:threadSafeRestore , log:log ;\n"
      << "  opts:supportedOption bufsz:maxBlockLength , bufsz:nominalBlockLength ;\n"
      << "  lv2:extensionData state:interface , work:interface ;\n"
      << "  ui:ui <" << CATHEDRIX_LV2_URI << "#ui> ;\n"
      << "  pg:mainInput <" << v.uri << "_in> ;\n"
      << "  pg:mainOutput <" << v.uri << "_out> ;\n"
      // What hosts' generic controls show: the file to choose, and read-only
      // texts about it. The editor's own traffic (status code, samples,
      // source, cancel) is no parameter: hosts would offer it to the user.
      << "  patch:writable <" << CATHEDRIX_LV2__ir << "> ;\n"
      << "  patch:readable <" << CATHEDRIX_LV2__irDescription << "> , <" << CATHEDRIX_LV2__status << "> , <"
      << CATHEDRIX_LV2__error << "> ;\n"
      << "  lv2:port [\n";
  writeAudioPorts(out, v, true);
  writeAudioPorts(out, v, false);
  // Fills the open block with one table row and leaves closing it to the caller, as the callers
  // place their separators differently. Each line ends in its own semicolon, which lets the
  // optional ones below drop out without breaking the syntax.
  auto writeControl = [&](const CathedrixParameter& row) {
    out << "    a lv2:InputPort , lv2:ControlPort ;\n"
        << "    lv2:index " << cathedrix_lv2::parameterPort(row.id, v.channels) << " ;\n"
        << "    lv2:symbol \"" << row.symbol << "\" ;\n"
        << "    lv2:name \"" << row.name << "\" ;\n"
        << "    lv2:default " << number(row.defaultValue) << " ;\n"
        << "    lv2:minimum " << number(row.minimum) << " ;\n"
        << "    lv2:maximum " << number(row.maximum) << " ;\n";
    // The flags are a bit mask, tested bit by bit, so a row can carry others beside this one.
    if (row.flags & kCathedrixFlag_DisplayLogarithmic) out << "    lv2:portProperty pprop:logarithmic ;\n";
    // A change rebuilds the response in the background: hosts should not
    // automate it at audio rate.
    if (row.shapesResponse) out << "    lv2:portProperty pprop:expensive ;\n";
    if (row.unit == kCathedrixUnit_Boolean) out << "    lv2:portProperty lv2:toggled ;\n";
    // A cut at the end of its range is off.
    if (row.id == kCathedrixParam_LowCut || row.id == kCathedrixParam_HighCut)
      out << "    lv2:scalePoint [ rdfs:label \"Off\" ; rdf:value "
          << number(row.id == kCathedrixParam_LowCut ? row.minimum : row.maximum) << " ] ;\n";
    // Looked up once and tested, since a units:unit predicate without an object would not parse.
    const std::string unit = unitFor(row);
    if (!unit.empty()) out << "    units:unit " << unit << " ;\n";
  };
  // Indexing by id works only while each row stands at the position of its own id in the table.
  // The separator follows each control here, because the fixed ports come next and expect an open
  // block.
  for (std::uint32_t id : {kCathedrixParam_DryWetMix, kCathedrixParam_OutputGain}) {
    writeControl(kCathedrixParameters[id]);
    out << "  ] , [\n";
  }
  // These ports have no row in the parameter table, so their text is written out by hand. Their
  // indices come from portIndex(), not from the order of the blocks. Both atom ports are optional
  // to connect, so the plug-in must cope with either being absent. Latency has 0 as default,
  // minimum and maximum, since the reverb adds no delay. The last block, Impulse, is left open for
  // the loop below.
  out << "    a lv2:InputPort , atom:AtomPort ;\n"
      << "    atom:bufferType atom:Sequence ;\n"
      << "    atom:supports patch:Message ;\n"
      << "    lv2:designation lv2:control ;\n"
      << "    lv2:index " << portIndex(cathedrix_lv2::kControl, v.channels) << " ;\n"
      << "    lv2:symbol \"control\" ;\n"
      << "    lv2:portProperty lv2:connectionOptional ;\n"
      << "    lv2:name \"Control\" ;\n"
      << "  ] , [\n"
      << "    a lv2:OutputPort , atom:AtomPort ;\n"
      << "    atom:bufferType atom:Sequence ;\n"
      << "    atom:supports patch:Message ;\n"
      << "    lv2:designation lv2:control ;\n"
      << "    lv2:index " << portIndex(cathedrix_lv2::kNotify, v.channels) << " ;\n"
      << "    lv2:symbol \"notify\" ;\n"
      << "    lv2:portProperty lv2:connectionOptional ;\n"
      << "    lv2:name \"Notify\" ;\n"
      << "    rsz:minimumSize 16384 ;\n"
      << "  ] , [\n"
      << "    a lv2:OutputPort , lv2:ControlPort ;\n"
      << "    lv2:index " << portIndex(cathedrix_lv2::kPeak, v.channels) << " ;\n"
      << "    lv2:symbol \"peak\" ;\n"
      << "    lv2:name \"Output Peak\" ;\n"
      << "    lv2:default 0.0 ;\n"
      << "    lv2:minimum 0.0 ;\n"
      << "    lv2:maximum 2.0 ;\n"
      << "    units:unit units:coef ;\n"
      << "  ] , [\n"
      << "    a lv2:OutputPort , lv2:ControlPort ;\n"
      << "    lv2:index " << portIndex(cathedrix_lv2::kLatency, v.channels) << " ;\n"
      << "    lv2:symbol \"latency\" ;\n"
      << "    lv2:name \"Latency\" ;\n"
      << "    lv2:designation lv2:latency ;\n"
      << "    lv2:portProperty lv2:reportsLatency , lv2:integer , pprop:notOnGUI ;\n"
      << "    lv2:default 0.0 ;\n"
      << "    lv2:minimum 0.0 ;\n"
      << "    lv2:maximum 0.0 ;\n"
      << "    units:unit units:frame ;\n"
      << "  ] , [\n"
      << "    a lv2:InputPort , lv2:ControlPort ;\n"
      << "    lv2:index " << portIndex(cathedrix_lv2::kImpulse, v.channels) << " ;\n"
      << "    lv2:symbol \"impulse\" ;\n"
      << "    lv2:name \"Impulse\" ;\n"
      << "    rdfs:comment \"The impulse response: a factory one, the unit impulse, or File (the one chosen by path "
         "or state).\" ;\n"
      << "    lv2:portProperty lv2:integer , lv2:enumeration ;\n"
      << "    lv2:default " << cathedrix_lv2::kDefaultImpulse << " ;\n"
      << "    lv2:minimum 0 ;\n"
      << "    lv2:maximum " << cathedrix_lv2::kImpulseUnit << " ;\n"
      << impulseScalePoints("    ") << " ;\n";
  // The wet path's ports came later still: after all the others, so that
  // saved sessions keep their indices.
  for (const CathedrixParameter& row : kCathedrixParameters) {
    // Rows before PreDelay are passed over, which relies on the ids being ordered with the mix and
    // gain in front; those two were written above and would otherwise appear twice. A row that has
    // no port in this variant is left out too, so the mono plug-in may show fewer controls.
    if (row.id < kCathedrixParam_PreDelay || cathedrix_lv2::parameterPort(row.id, v.channels) == cathedrix_lv2::kNoPort)
      continue;
    // Here the separator comes before the control, unlike in the mix and gain loop: Impulse left
    // its block open, and the last control must not be followed by an empty one.
    out << "  ] , [\n";
    writeControl(row);
  }
  out << "  ] .\n\n";
}

}  // namespace

// Writes the manifest, then the description, then the presets, and stops at the first file that
// fails; files finished before that stay on disk. Returns 0 on success, 1 when a file cannot be
// written and 2 for a wrong number of arguments. The folder and its presets subfolder must exist
// already, as opening a file creates no directories.
int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: " << argv[0] << " FOLDER MINOR MICRO BINARY [UI_BINARY]\n";
    return 2;
  }
  const std::string folder = argv[1];
  // strtoul() reports no error here: it reads as far as the digits go, so "4x" counts as 4 and a
  // text without leading digits as 0.
  const unsigned minor = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const unsigned micro = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const std::string binary = argv[4];

  // Hosts read the manifest to discover what the bundle offers, so it holds only short entries;
  // rdfs:seeAlso leads to the file with the details.
  std::ofstream manifest(folder + "/manifest.ttl");
  manifest << kPrefixes;
  // Both plug-ins name the same binary, which therefore has to provide both URIs.
  for (const Variant& v : kVariants)
    manifest << "<" << v.uri << ">\n"
             << "  a lv2:Plugin ;\n"
             << "  lv2:binary <" << binary << "> ;\n"
             << "  rdfs:seeAlso <cathedrix.ttl> .\n\n";
  // The editor (hosts/lv2ui): an X11 UI, so that GTK 2 hosts can show it too.
  if (argc == 6) {
    // The same URI as in the ui:ui line of writePlugin(); the two have to change together.
    manifest << "<" << CATHEDRIX_LV2_URI << "#ui>\n"
             << "  a ui:X11UI ;\n"
             << "  ui:binary <" << argv[5] << "> ;\n"
             << "  lv2:requiredFeature ui:idleInterface , urid:map ;\n"
             // Embedded in ui:parent, or a window of its own for ui:showInterface;
             // the editor's drags as ui:touch gestures where the host has them.
             << "  lv2:optionalFeature ui:parent , ui:resize , ui:touch ;\n"
             << "  lv2:extensionData ui:idleInterface , ui:showInterface ;\n";
    // Two symbols for two plug-ins give four subscriptions. The symbols must be spelled as in
    // writePlugin(), where these two ports are described.
    for (const char* symbol : {"notify", "peak"})
      for (const Variant& v : kVariants)
        manifest << "  ui:portNotification [ ui:plugin <" << v.uri << "> ; lv2:symbol \"" << symbol << "\" ] ;\n";
    // Ends the editor's statement with a full stop, so further predicates have to go above it.
    manifest << "  rdfs:label \"Cathedrix\" .\n\n";
  }
  // The preset's URI and its file name are both built from the id, and again in the preset loop at
  // the end of main(). If the two places differed, a host would follow the link and find nothing
  // about the preset.
  for (const cathedrix_lv2::FactoryIR& ir : cathedrix_lv2::kFactoryIRs)
    manifest << "<" << CATHEDRIX_LV2_URI << "/presets#" << ir.id << ">\n"
             << "  a pset:Preset ;\n"
             << "  lv2:appliesTo <" << CATHEDRIX_LV2_STEREO_URI << "> ;\n"
             << "  rdfs:label \"" << ir.label << "\" ;\n"
             << "  rdfs:seeAlso <presets/" << ir.id << ".ttl> .\n\n";
  // One test covers the whole file: a stream that failed to open or to write stays failed, and
  // later output is ignored. Flushing first brings out errors, such as a full disk, that would
  // otherwise show only in the destructor, where nobody sees them.
  if (!manifest.flush()) {
    std::cerr << argv[0] << ": cannot write " << folder << "/manifest.ttl\n";
    return 1;
  }

  std::ofstream plugin(folder + "/cathedrix.ttl");
  // Needed by rsz:minimumSize on the notify port, so it must precede the writePlugin() calls
  // below.
  plugin << kPrefixes << "@prefix rsz:   <http://lv2plug.in/ns/ext/resize-port#> .\n\n";
  // The project that each plug-in points to with lv2:project.
  plugin << "<" << CATHEDRIX_LV2_URI << ">\n"
         << "  a doap:Project ;\n"
         << "  doap:name \"Cathedrix\" ;\n"
         << "  doap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n"
         // Hosts show the maintainer's name beside the plug-in's ("by ...").
         << "  doap:maintainer [\n"
         << "    a foaf:Person ;\n"
         << "    foaf:name \"The Cathedrix developers\"\n"
         << "  ] ;\n"
         << "  doap:homepage <" << CATHEDRIX_LV2_URI << "> .\n\n";
  // The first four are lv2:Parameter because writePlugin() lists them as patch:writable or
  // patch:readable, and hosts take their label and type from here. The properties after them are
  // state keys only. Mix and gain borrow label and range from the parameter table, so they agree
  // with their ports.
  plugin << "<" << CATHEDRIX_LV2__ir << ">\n"
         << "  a lv2:Parameter ;\n"
         << "  rdfs:label \"Impulse response\" ;\n"
         << "  rdfs:comment \"The impulse response file (WAV, AIFF, FLAC, SDIR, ...).\" ;\n"
         << "  rdfs:range atom:Path .\n\n"
         << "<" << CATHEDRIX_LV2__irDescription << ">\n"
         << "  a lv2:Parameter ;\n"
         << "  rdfs:label \"Impulse response in use\" ;\n"
         << "  rdfs:range atom:String .\n\n"
         << "<" << CATHEDRIX_LV2__status << ">\n"
         << "  a lv2:Parameter ;\n"
         << "  rdfs:label \"Status\" ;\n"
         << "  rdfs:comment \"How the latest impulse response load went: Loading, Loaded, Failed or Cancelled.\" ;\n"
         << "  rdfs:range atom:String .\n\n"
         << "<" << CATHEDRIX_LV2__error << ">\n"
         << "  a lv2:Parameter ;\n"
         << "  rdfs:label \"Last error\" ;\n"
         << "  rdfs:range atom:String .\n\n"
         // The keys of the plug-in's state beside the IR's path.
         << "<" << CATHEDRIX_LV2__irAbsolutePath << ">\n"
         << "  a rdf:Property ;\n"
         << "  rdfs:label \"Impulse response, absolute path\" ;\n"
         << "  rdfs:comment \"The IR's path as the user chose it, to find the file again when the mapped path fails.\" ;\n"
         << "  rdfs:range atom:String .\n\n"
         << "<" << CATHEDRIX_LV2__irFingerprint << ">\n"
         << "  a rdf:Property ;\n"
         << "  rdfs:label \"Impulse response fingerprint\" ;\n"
         << "  rdfs:comment \"A digest of the IR file's content, to recognise it after a move.\" ;\n"
         << "  rdfs:range atom:String .\n\n"
         << "<" << CATHEDRIX_LV2__irName << ">\n"
         << "  a rdf:Property ;\n"
         << "  rdfs:label \"Impulse response file name\" ;\n"
         << "  rdfs:range atom:String .\n\n"
         << "<" << CATHEDRIX_LV2__mix << ">\n"
         << "  a rdf:Property ;\n"
         << "  rdfs:label \"" << kCathedrixParameters[kCathedrixParam_DryWetMix].name << "\" ;\n"
         << "  rdfs:range atom:Float ;\n"
         << "  lv2:minimum " << number(kCathedrixParameters[kCathedrixParam_DryWetMix].minimum) << " ;\n"
         << "  lv2:maximum " << number(kCathedrixParameters[kCathedrixParam_DryWetMix].maximum) << " .\n\n"
         << "<" << CATHEDRIX_LV2__gain << ">\n"
         << "  a rdf:Property ;\n"
         << "  rdfs:label \"" << kCathedrixParameters[kCathedrixParam_OutputGain].name << "\" ;\n"
         << "  rdfs:range atom:Float ;\n"
         << "  lv2:minimum " << number(kCathedrixParameters[kCathedrixParam_OutputGain].minimum) << " ;\n"
         << "  lv2:maximum " << number(kCathedrixParameters[kCathedrixParam_OutputGain].maximum) << " .\n\n"
         << "<" << CATHEDRIX_LV2__impulse << ">\n"
         << "  a rdf:Property ;\n"
         << "  rdfs:label \"Impulse\" ;\n"
         << "  rdfs:comment \"Which impulse response the state means, as the Impulse port's values.\" ;\n"
         << "  rdfs:range atom:Int ;\n"
         << "  lv2:minimum 0 ;\n"
         << "  lv2:maximum " << cathedrix_lv2::kImpulseUnit << " .\n\n";
  // The version numbers are shared: both plug-ins always carry the same minor and micro.
  for (const Variant& v : kVariants) writePlugin(plugin, v, minor, micro);
  if (!plugin.flush()) {
    std::cerr << argv[0] << ": cannot write " << folder << "/cathedrix.ttl\n";
    return 1;
  }

  // The factory presets: the IR by a path relative to the preset's file, the
  // parameters from the table (the mix per preset).
  const CathedrixParameter& gain = kCathedrixParameters[kCathedrixParam_OutputGain];
  // Counts rather than ranging over the table, as factoryChoice() needs the position.
  for (unsigned index = 0; index < sizeof cathedrix_lv2::kFactoryIRs / sizeof cathedrix_lv2::kFactoryIRs[0]; ++index) {
    const cathedrix_lv2::FactoryIR& ir = cathedrix_lv2::kFactoryIRs[index];
    const std::string path = folder + "/presets/" + ir.id + ".ttl";
    std::ofstream preset(path);
    // Each preset is parsed as a document of its own, so it repeats the prefixes.
    preset << kPrefixes;
    // Port values are matched by symbol, not by index. The mix is clamped to its range, the gain
    // stays at its default, and the Impulse block is left open for the loop that follows.
    preset << "<" << CATHEDRIX_LV2_URI << "/presets#" << ir.id << ">\n"
           << "  a pset:Preset ;\n"
           << "  lv2:appliesTo <" << CATHEDRIX_LV2_STEREO_URI << "> ;\n"
           << "  rdfs:label \"" << ir.label << "\" ;\n"
           << "  lv2:port [\n"
           << "    lv2:symbol \"" << kCathedrixParameters[kCathedrixParam_DryWetMix].symbol << "\" ;\n"
           << "    pset:value " << number(kCathedrixParameters[kCathedrixParam_DryWetMix].clamp(ir.mix)) << "\n"
           << "  ] , [\n"
           << "    lv2:symbol \"" << gain.symbol << "\" ;\n"
           << "    pset:value " << number(gain.defaultValue) << "\n"
           << "  ] , [\n"
           // The IR by its Impulse choice too, for hosts that apply only the
           // port values of a preset (Audacity).
           << "    lv2:symbol \"impulse\" ;\n"
           << "    pset:value " << number(static_cast<float>(cathedrix_lv2::factoryChoice(index))) << "\n";
    // Every wet-path and shape port: the IR's own settings, the rest at
    // their defaults.
    for (const CathedrixParameter& row : kCathedrixParameters) {
      // Mix and gain already have their blocks above; a second value for the same symbol would be
      // ambiguous.
      if (row.id < kCathedrixParam_PreDelay) continue;
      // Starts from the default, and at most one of the tests below replaces it, as a row has one
      // id. A row added to the table later therefore gets its default in every preset without a
      // change here.
      float value = row.defaultValue;
      if (row.id == kCathedrixParam_PreDelay) value = ir.preDelayMs;
      if (row.id == kCathedrixParam_LowCut) value = ir.lowCutHz;
      if (row.id == kCathedrixParam_HighCut) value = ir.highCutHz;
      if (row.id == kCathedrixParam_Width) value = ir.widthPercent;
      if (row.id == kCathedrixParam_Start) value = ir.startMs;
      if (row.id == kCathedrixParam_Length) value = ir.lengthPercent;
      if (row.id == kCathedrixParam_Stretch) value = ir.stretchPercent;
      if (row.id == kCathedrixParam_Decay) value = ir.decayPercent;
      // Closes the block before it, then opens its own and leaves it open. The clamp keeps a
      // factory setting inside the range that the port declares.
      preset << "  ] , [\n"
             << "    lv2:symbol \"" << row.symbol << "\" ;\n"
             << "    pset:value " << number(row.clamp(value)) << "\n";
    }
    // Closes the last port and adds the state. The path is relative to the preset's own file, so
    // ../impulses/ leads from the presets folder to its neighbour. The choice is written twice in
    // different types: 3 would be 3.0 as a port value but a typed xsd:int here, in line with the
    // atom:Int range declared for this key.
    preset << "  ] ;\n"
           << "  state:state [\n"
           << "    <" << CATHEDRIX_LV2__ir << "> <../impulses/" << ir.id << ".wav> ;\n"
           << "    <" << CATHEDRIX_LV2__impulse << "> \"" << cathedrix_lv2::factoryChoice(index)
           << "\"^^<http://www.w3.org/2001/XMLSchema#int>\n"
           << "  ] .\n";
    // Tested inside the loop because each preset has its own stream, which is gone after this
    // pass.
    if (!preset.flush()) {
      std::cerr << argv[0] << ": cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
