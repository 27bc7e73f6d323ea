/*
 * Translates between LV2 Turtle files and StateSettings. For reading, a path is first resolved to
 * one Turtle file, which serd's callbacks flatten into a list of text triples; the settings are
 * then picked out by predicate, and the impulse response is looked for at its stored paths before
 * a wider search. Writing goes the other way with plain stream output: a manifest that points to
 * state.ttl, then state.ttl itself with the ports and, if there is one, the impulse response.
 * Failures come back through the error string.
 */
#include "hosts/files/StateFile.h"

#include <serd/serd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "effect/CathedrixParameters.h"
#include "hosts/files/IRLocator.h"
#include "hosts/files/StateURIs.h"

namespace cathedrix_lv2 {

namespace {

constexpr const char* kLV2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* kPset = "http://lv2plug.in/ns/ext/presets#";
constexpr const char* kRdfs = "http://www.w3.org/2000/01/rdf-schema#";

bool isFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// realpath needs the file to exist; when it cannot resolve the path, the text comes back
// unchanged, possibly still relative.
std::string absolute(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string text = resolved;
  std::free(resolved);
  return text;
}

// One statement, its nodes as text: URIs expanded, blank nodes by name.
struct Triple {
  // The subject is what ties statements together: a port's symbol and its value are two triples
  // with the same blank node name.
  std::string subject, predicate, object;
  bool objectIsURI = false;
};

struct Reader {
  SerdEnv* env;
  std::vector<Triple> triples;
};

std::string expand(SerdEnv* env, const SerdNode* node) {
  if (!node) return "";
  if (node->type == SERD_CURIE || node->type == SERD_URI) {
    SerdNode full = serd_env_expand_node(env, node);
    std::string text = full.buf ? reinterpret_cast<const char*>(full.buf) : "";
    serd_node_free(&full);
    return text;
  }
  return reinterpret_cast<const char*>(node->buf);
}

// The base and prefix callbacks keep the environment in step with the file; expand relies on them
// having run before the statements that use those names.
SerdStatus onBase(void* handle, const SerdNode* uri) {
  return serd_env_set_base_uri(static_cast<Reader*>(handle)->env, uri);
}
SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
  return serd_env_set_prefix(static_cast<Reader*>(handle)->env, name, uri);
}
// Graph, datatype and language are dropped, so a path typed as atom:Path and a plain string end up
// as the same text. Only objectIsURI remembers the kind of node.
SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject,
                       const SerdNode* predicate, const SerdNode* object, const SerdNode*, const SerdNode*) {
  auto* reader = static_cast<Reader*>(handle);
  Triple t;
  t.subject = expand(reader->env, subject);
  t.predicate = expand(reader->env, predicate);
  t.object = expand(reader->env, object);
  t.objectIsURI = object->type == SERD_URI || object->type == SERD_CURIE;
  reader->triples.push_back(t);
  return SERD_SUCCESS;
}

bool parse(const std::string& file, std::vector<Triple>& triples, std::string* error) {
  // With the file's own URI as base, a relative reference such as state.ttl resolves to a file
  // beside it.
  SerdNode base = serd_node_new_file_uri(reinterpret_cast<const uint8_t*>(file.c_str()), nullptr, nullptr, true);
  Reader reader{serd_env_new(&base), {}};
  SerdReader* serd = serd_reader_new(SERD_TURTLE, &reader, nullptr, onBase, onPrefix, onStatement, nullptr);
  serd_reader_set_strict(serd, false);
  const SerdStatus status = serd_reader_read_file(serd, base.buf);
  serd_reader_free(serd);
  serd_env_free(reader.env);
  serd_node_free(&base);
  if (status != SERD_SUCCESS) {
    *error = file + ": not a Turtle file that can be read";
    return false;
  }
  // Reached only after a full read, so a file that fails halfway adds nothing to the caller's
  // list.
  triples.insert(triples.end(), reader.triples.begin(), reader.triples.end());
  return true;
}

std::string pathOfURI(const std::string& uri) {
  if (uri.compare(0, 7, "file://") != 0) return uri;
  uint8_t* path = serd_file_uri_parse(reinterpret_cast<const uint8_t*>(uri.c_str()), nullptr);
  std::string text = path ? reinterpret_cast<const char*>(path) : "";
  serd_free(path);
  return text;
}

// The state's file: the file itself, a folder's state.ttl, or the file a
// folder's manifest names for a preset.
std::string stateFileOf(const std::string& path, std::string* error) {
  if (!isFolder(path)) return path;
  // A state.ttl wins over the manifest, which is then not even parsed.
  if (isRegularFile(path + "/state.ttl")) return path + "/state.ttl";
  std::vector<Triple> manifest;
  if (isRegularFile(path + "/manifest.ttl") && parse(path + "/manifest.ttl", manifest, error))
    for (const Triple& t : manifest)
      if (t.predicate == std::string(kRdfs) + "seeAlso" && t.objectIsURI) {
        const std::string file = pathOfURI(t.object);
        // The length test comes first because size() - 4 would wrap around for a shorter name.
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".ttl") == 0 && isRegularFile(file)) return file;
      }
  *error = path + ": no state.ttl and no preset in its manifest";
  return "";
}

// Six decimals in fixed notation: 40 is written as 40.000000.
std::string literal(float value) {
  std::string text = std::to_string(value);
  return text;
}

}  // namespace

bool isLV2State(const std::string& path) {
  // Judged by file names alone; readLV2State can still fail on a folder accepted here.
  if (isFolder(path)) return isRegularFile(path + "/state.ttl") || isRegularFile(path + "/manifest.ttl");
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".ttl") == 0;
}

std::optional<StateSettings> readLV2State(const std::string& path, std::string* error) {
  const std::string file = stateFileOf(path, error);
  if (file.empty()) return std::nullopt;
  std::vector<Triple> triples;
  if (!parse(file, triples, error)) return std::nullopt;

  StateSettings settings;
  // Port values: [ lv2:symbol "mix" ; pset:value 40.0 ]; state keys of our
  // own beside them.
  std::map<std::string, std::string> symbols, values;
  std::string mapped, absolutePath, fingerprint;
  std::optional<float> stateMix, stateGain;
  for (const Triple& t : triples) {
    // Turtle does not fix the order of statements, so symbols and values are gathered by node and
    // joined after the loop. A node b1 with symbol mix and value 40.0 leaves one entry in each map
    // under b1. A repeated predicate on one node keeps the last object.
    if (t.predicate == std::string(kLV2) + "symbol") symbols[t.subject] = t.object;
    if (t.predicate == std::string(kPset) + "value") values[t.subject] = t.object;
    if (t.predicate == CATHEDRIX_LV2__ir) mapped = t.objectIsURI ? pathOfURI(t.object) : t.object;
    if (t.predicate == CATHEDRIX_LV2__irAbsolutePath) absolutePath = t.object;
    if (t.predicate == CATHEDRIX_LV2__irFingerprint) fingerprint = t.object;
    if (t.predicate == CATHEDRIX_LV2__irName) settings.irName = t.object;
    // writeLV2State does not write these two keys; it stores mix and gain as ports.
    if (t.predicate == CATHEDRIX_LV2__mix) stateMix = std::strtof(t.object.c_str(), nullptr);
    if (t.predicate == CATHEDRIX_LV2__gain) stateGain = std::strtof(t.object.c_str(), nullptr);
  }
  for (const auto& [node, symbol] : symbols) {
    auto value = values.find(node);
    // A symbol without a value leaves its setting unset rather than zero.
    if (value == values.end()) continue;
    if (symbol == cathedrixParameter(kCathedrixParam_DryWetMix).symbol)
      settings.mix = std::strtof(value->second.c_str(), nullptr);
    if (symbol == cathedrixParameter(kCathedrixParam_OutputGain).symbol)
      settings.gain = std::strtof(value->second.c_str(), nullptr);
    for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id)
      if (symbol == cathedrixParameter(id).symbol) settings.wetPath[id] = std::strtof(value->second.c_str(), nullptr);
  }
  // The ports are what a host restores; the state's own copy when a file
  // has no ports.
  if (!settings.mix) settings.mix = stateMix;
  if (!settings.gain) settings.gain = stateGain;

  // A relative path is relative to the state's folder.
  if (!mapped.empty() && mapped[0] != '/') mapped = folderOf(absolute(file)) + "/" + mapped;
  // No path at all means the state uses no impulse response, which is different from a missing
  // one: irMissing stays false.
  if (mapped.empty() && absolutePath.empty()) return settings;
  // The search below needs a name even when the state stored none.
  if (settings.irName.empty()) settings.irName = baseName(!mapped.empty() ? mapped : absolutePath);
  // The stored paths come first. If the state holds a fingerprint, the file must match it, so a
  // different file that has taken the same path is passed over for now; without one, existence is
  // enough.
  for (const std::string& candidate : {mapped, absolutePath})
    if (!candidate.empty() && isRegularFile(candidate) && (fingerprint.empty() || fingerprintOf(candidate) == fingerprint)) {
      settings.irPath = absolute(candidate);
      return settings;
    }
  std::vector<std::string> folders{folderOf(absolute(file))};
  if (!mapped.empty()) folders.push_back(folderOf(mapped));
  if (!absolutePath.empty()) folders.push_back(folderOf(absolutePath));
  folders.push_back(userImpulseFolder());
  std::string found = findIR(folders, settings.irName, fingerprint);
  // A stored path that still exists here has failed the fingerprint test. With no match in the
  // folders, that changed file is used rather than reported missing.
  if (found.empty())
    for (const std::string& candidate : {mapped, absolutePath})
      if (!candidate.empty() && isRegularFile(candidate)) found = candidate;
  if (found.empty())
    settings.irMissing = true;
  else
    settings.irPath = absolute(found);
  // A missing impulse response is no failure: the caller gets the other settings and has to look
  // at irMissing.
  return settings;
}

bool writeLV2State(const std::string& folder, const std::string& label, const StateSettings& settings,
                   std::string* error) {
  // The result is not checked: an existing folder is reused, and if none could be made, opening
  // the manifest fails below. Parent folders are not created.
  mkdir(folder.c_str(), 0777);
  const char* prefixes =
      "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n";
  // Makes a Turtle string literal. A label such as Big "A" gets a backslash before each inner
  // quote, which would otherwise end the literal early.
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  };
  {
    std::ofstream manifest(folder + "/manifest.ttl");
    manifest << prefixes << "<state.ttl>\n  a pset:Preset ;\n  lv2:appliesTo <" << CATHEDRIX_LV2_STEREO_URI
             << "> ;\n  rdfs:label " << quoted(label) << " ;\n  rdfs:seeAlso <state.ttl> .\n";
    // Flushing pushes out buffered text, so a full disk shows here; a stream that never opened
    // fails the same test.
    if (!manifest.flush()) {
      *error = folder + "/manifest.ttl: cannot be written";
      return false;
    }
  }
  // Unset parameters are written at their defaults, from the one table.
  const CathedrixParameter& mixRow = cathedrixParameter(kCathedrixParam_DryWetMix);
  const CathedrixParameter& gainRow = cathedrixParameter(kCathedrixParam_OutputGain);
  std::ofstream state(folder + "/state.ttl");
  // The empty URI stands for state.ttl itself, the same resource the manifest describes.
  state << prefixes << "<>\n  a pset:Preset ;\n  lv2:appliesTo <" << CATHEDRIX_LV2_STEREO_URI << "> ;\n"
        << "  rdfs:label " << quoted(label) << " ;\n  lv2:port [\n"
        << "    lv2:symbol \"" << mixRow.symbol << "\" ;\n    pset:value "
        << literal(settings.mix.value_or(mixRow.defaultValue)) << "\n  ] , [\n"
        << "    lv2:symbol \"" << gainRow.symbol << "\" ;\n    pset:value "
        << literal(settings.gain.value_or(gainRow.defaultValue)) << "\n  ]";
  // Each turn continues the lv2:port list with a comma, so the loop has to stay between the gain
  // port and the punctuation that follows. Parameter ids must run without gaps from the pre-delay
  // to the count.
  for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id) {
    const CathedrixParameter& row = cathedrixParameter(id);
    const auto given = settings.wetPath.find(id);
    state << " , [\n    lv2:symbol \"" << row.symbol << "\" ;\n    pset:value "
          << literal(given != settings.wetPath.end() ? given->second : row.defaultValue) << "\n  ]";
  }
  // Without an impulse response the whole state block is left out, and readLV2State then returns
  // an empty irPath.
  if (!settings.irPath.empty()) {
    state << " ;\n  state:state [\n"
          << "    <" << CATHEDRIX_LV2__ir << "> " << quoted(settings.irPath) << "^^atom:Path ;\n"
          << "    <" << CATHEDRIX_LV2__irAbsolutePath << "> " << quoted(settings.irPath) << " ;\n";
    const std::string fingerprint = fingerprintOf(settings.irPath);
    // An empty fingerprint must not be stored as a key; left out, the reader accepts the file by
    // its path alone.
    if (!fingerprint.empty()) state << "    <" << CATHEDRIX_LV2__irFingerprint << "> " << quoted(fingerprint) << " ;\n";
    state << "    <" << CATHEDRIX_LV2__irName << "> " << quoted(baseName(settings.irPath)) << "\n  ]";
  }
  // Ends the single statement that began with the empty URI, whichever optional parts were
  // written.
  state << " .\n";
  if (!state.flush()) {
    *error = folder + "/state.ttl: cannot be written";
    // The manifest already written stays in the folder.
    return false;
  }
  return true;
}

}  // namespace cathedrix_lv2
