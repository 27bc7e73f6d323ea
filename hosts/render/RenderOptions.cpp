/*
 * Turns the program's arguments into a RenderOptions and builds the help text. One static table
 * holds a row per option: its names, whether it takes a value, and a function that checks the
 * value and stores it. parseCommandLine walks the arguments from left to right, finds the row for
 * each option and applies it, and checks how the options combine once the walk is done. Ranges for
 * the effect's parameters come from the parameter table in both parsing and help, so the two
 * agree. Anything unacceptable is thrown as a UsageError whose message starts from the option or
 * argument concerned.
 */
#include "hosts/render/RenderOptions.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace render {

namespace {

// Accepts the text only if strtod consumes all of it, so "50x" is refused. Both bounds are
// included. `unit` is appended to the range as it stands, so a caller passes its own leading
// space: " seconds" gives "outside 0.1 to 86400 seconds".
float parseNumber(const std::string& option, const std::string& text, double low, double high, const char* unit) {
  // strtod sets errno on failure but never clears it; without this a stale ERANGE would refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod also reads "nan" and "inf". The finite test has to catch NaN here, because both
  // comparisons of the range check below are false for it and would let it through.
  if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
    throw UsageError(option + " " + text + ": not a number");
  if (value < low || value > high) {
    char range[96];
    std::snprintf(range, sizeof range, "outside %g to %g%s", low, high, unit);
    throw UsageError(option + " " + text + ": " + range);
  }
  return static_cast<float>(value);
}

// Takes the bounds and unit from the parameter's own row. A space is put before the unit only if
// there is one, so a unitless parameter's message ends at the number. The temporary string lives
// until the end of the full expression, which keeps its c_str() valid during the call. unitLabel
// is dereferenced, so it must not be null.
float parseParameter(const std::string& option, const std::string& text, const CathedrixParameter& parameter) {
  return parseNumber(option, text, parameter.minimum, parameter.maximum, (*parameter.unitLabel ? std::string(" ") + parameter.unitLabel : std::string()).c_str());
}

// The usage line of a parameter option: name, range and default, from the
// effect's parameter table.
std::string parameterUsage(char shortName, const char* metavar, const CathedrixParameter& parameter) {
  char head[64], line[160];
  if (shortName)
    std::snprintf(head, sizeof head, "  -%c, --%s %s", shortName, parameter.symbol, metavar);
  else
    std::snprintf(head, sizeof head, "      --%s %s", parameter.symbol, metavar);
  // Pads the head to 25 characters, the column where the hand-written help lines start their
  // descriptions. snprintf cuts an overlong line instead of overrunning the buffer, and the cut
  // would take the closing newline with it.
  std::snprintf(line, sizeof line, "%-25s%s, %g to %g (default %g)\n", head, parameter.name,
                static_cast<double>(parameter.minimum), static_cast<double>(parameter.maximum),
                static_cast<double>(parameter.defaultValue));
  return line;
}

// Reads a decimal whole number: "1.5" and "0x10" stop before the end of the text and are refused.
unsigned parseFrames(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE)
    throw UsageError(option + " " + text + ": not a whole number of frames");
  if (value < kMinBlockFrames || value > kMaxBlockFrames)
    throw UsageError(option + " " + text + ": outside " + std::to_string(kMinBlockFrames) + " to " +
                     std::to_string(kMaxBlockFrames) + " frames");
  return static_cast<unsigned>(value);
}

// The range is checked on the signed 64-bit value, before the cast. "-1" is therefore reported as
// out of range instead of wrapping to a huge unsigned number.
unsigned parseWhole(const std::string& option, const std::string& text, unsigned low, unsigned high) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE)
    throw UsageError(option + " " + text + ": not a whole number");
  if (value < low || value > high)
    throw UsageError(option + " " + text + ": outside " + std::to_string(low) + " to " + std::to_string(high));
  return static_cast<unsigned>(value);
}

// "K/N": the K-th of N shards, K from 0.
RenderOptions::Shard parseShard(const std::string& option, const std::string& text) {
  // Splits at the first slash. In "0/4/2" the second part is "4/2", which parseWhole then refuses;
  // an empty half, as in "/4", fails the same way.
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) throw UsageError(option + " " + text + ": expected K/N, as in 0/4");
  RenderOptions::Shard shard;
  // N is at least 1, so "0/1", the whole batch as a single shard, is the smallest valid form.
  // Errors in either half show that half alone, not the whole K/N.
  shard.count = parseWhole(option, text.substr(slash + 1), 1, 1000000);
  shard.index = parseWhole(option, text.substr(0, slash), 0, 1000000);
  // Each half has passed its own range by now, but K must also lie below N: "3/4" is the last
  // shard of four and "4/4" is refused.
  if (shard.index >= shard.count)
    throw UsageError(option + " " + text + ": K runs from 0 to N-1");
  return shard;
}

// The match is exact and case-sensitive, so "Float" is refused.
SampleFormat parseFormat(const std::string& option, const std::string& text) {
  if (text == "float") return SampleFormat::Float;
  if (text == "24") return SampleFormat::Int24;
  if (text == "16") return SampleFormat::Int16;
  throw UsageError(option + " " + text + ": unknown sample format (float, 24 or 16)");
}

// Ignores case, so "Wave.PNG" passes. At least five characters are required, which refuses a bare
// ".png" with no name before it.
bool endsWithPng(const std::string& path) {
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 4);
  // tolower is undefined for negative values other than EOF, and a plain char may be negative for
  // non-ASCII bytes, hence the cast through unsigned char.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".png";
}

// One row of the option table. `apply` gets the option as it was typed, for use in error messages,
// and its value, which is empty for an option that takes none. It throws UsageError to refuse the
// value.
struct OptionSpec {
  char shortName;  // 0: long only
  const char* longName;
  bool takesValue;
  std::function<void(RenderOptions&, const std::string& shown, const std::string& value)> apply;
  // Of the whole run, not of one job: not handed on to a batch's workers.
  bool ofTheRun = false;
};

// Builds the `apply` function of a wet path row. The id is captured by value because the function
// stays in the table long after this call returns.
std::function<void(RenderOptions&, const std::string&, const std::string&)> wetPathOption(std::uint32_t id) {
  return [id](RenderOptions& o, const std::string& s, const std::string& v) {
    o.wetPath[id] = parseParameter(s, v, cathedrixParameter(id));
  };
}

// Usage lines of the wet path's options.
std::string wetPathUsage() {
  std::string text;
  const std::pair<std::uint32_t, const char*> rows[] = {
      {kCathedrixParam_PreDelay, "MS"},       {kCathedrixParam_Width, "PERCENT"},  {kCathedrixParam_LowCut, "HZ"},
      {kCathedrixParam_HighCut, "HZ"},        {kCathedrixParam_PeakFrequency, "HZ"}, {kCathedrixParam_PeakGain, "DB"},
      {kCathedrixParam_PeakQ, "Q"}};
  for (const auto& [id, metavar] : rows) text += parameterUsage(0, metavar, cathedrixParameter(id));
  text += "                         (low cut 20 = off, high cut 20000 = off; width: stereo only)\n";
  const std::pair<std::uint32_t, const char*> shape[] = {{kCathedrixParam_Start, "MS"},
                                                         {kCathedrixParam_Length, "PERCENT"},
                                                         {kCathedrixParam_Stretch, "PERCENT"},
                                                         {kCathedrixParam_Decay, "PERCENT"},
                                                         {kCathedrixParam_Reverse, "0|1"}};
  for (const auto& [id, metavar] : shape) text += parameterUsage(0, metavar, cathedrixParameter(id));
  return text + "                         (the IR's own shape: cut from its head, share kept, time\n"
                "                         scale, decay time share, played backwards)\n";
}

// Built on the first call and kept for the life of the program, so the row pointers that findLong
// and findShort return stay valid. Rows hold bare name pointers, so a symbol used as a long name
// must live as long as the table. Lookups return the first match, so a duplicated name would hide
// the later row.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {'i', "ir", true, [](RenderOptions& o, const std::string&, const std::string& v) { o.irFile = v; }},
      {'m', kMixParameter.symbol, true,
       [](RenderOptions& o, const std::string& s, const std::string& v) {
         o.mixPercent = parseParameter(s, v, kMixParameter);
       }},
      {'g', kGainParameter.symbol, true,
       [](RenderOptions& o, const std::string& s, const std::string& v) {
         o.gainDb = parseParameter(s, v, kGainParameter);
       }},
      // The wet path's rows, long options named by their symbols.
      {0, cathedrixParameter(kCathedrixParam_PreDelay).symbol, true, wetPathOption(kCathedrixParam_PreDelay)},
      {0, cathedrixParameter(kCathedrixParam_Width).symbol, true, wetPathOption(kCathedrixParam_Width)},
      {0, cathedrixParameter(kCathedrixParam_LowCut).symbol, true, wetPathOption(kCathedrixParam_LowCut)},
      {0, cathedrixParameter(kCathedrixParam_HighCut).symbol, true, wetPathOption(kCathedrixParam_HighCut)},
      {0, cathedrixParameter(kCathedrixParam_PeakFrequency).symbol, true, wetPathOption(kCathedrixParam_PeakFrequency)},
      {0, cathedrixParameter(kCathedrixParam_PeakGain).symbol, true, wetPathOption(kCathedrixParam_PeakGain)},
      {0, cathedrixParameter(kCathedrixParam_PeakQ).symbol, true, wetPathOption(kCathedrixParam_PeakQ)},
      // The response's shape, the same way.
      {0, cathedrixParameter(kCathedrixParam_Start).symbol, true, wetPathOption(kCathedrixParam_Start)},
      {0, cathedrixParameter(kCathedrixParam_Length).symbol, true, wetPathOption(kCathedrixParam_Length)},
      {0, cathedrixParameter(kCathedrixParam_Stretch).symbol, true, wetPathOption(kCathedrixParam_Stretch)},
      {0, cathedrixParameter(kCathedrixParam_Decay).symbol, true, wetPathOption(kCathedrixParam_Decay)},
      {0, cathedrixParameter(kCathedrixParam_Reverse).symbol, true, wetPathOption(kCathedrixParam_Reverse)},
      {'b', "block", true,
       [](RenderOptions& o, const std::string& s, const std::string& v) { o.blockFrames = parseFrames(s, v); }},
      {0, "preset", true, [](RenderOptions& o, const std::string&, const std::string& v) { o.presetFile = v; }},
      {0, "save-preset", true,
       [](RenderOptions& o, const std::string&, const std::string& v) { o.savePresetFile = v; }},
      {0, "no-tail", false, [](RenderOptions& o, const std::string&, const std::string&) { o.renderTail = false; }},
      {0, "format", true,
       [](RenderOptions& o, const std::string& s, const std::string& v) { o.format = parseFormat(s, v); }},
      {0, "plot", true,
       [](RenderOptions& o, const std::string& s, const std::string& v) {
         // Checked while parsing, so a wrong extension is reported before any rendering starts.
         if (!endsWithPng(v)) throw UsageError(s + " " + v + ": the picture is written as PNG; name it FILE.png");
         o.plotFile = v;
       }},
      {0, "load-timeout", true,
       [](RenderOptions& o, const std::string& s, const std::string& v) {
         o.loadTimeoutSeconds = parseNumber(s, v, 0.1, 86400.0, " seconds");
       }},
      {'q', "quiet", false, [](RenderOptions& o, const std::string&, const std::string&) { o.quiet = true; }, true},
      {'v', "verbose", false, [](RenderOptions& o, const std::string&, const std::string&) { o.verbose = true; }},
      {'h', "help", false, [](RenderOptions& o, const std::string&, const std::string&) { o.showHelp = true; }, true},
      {0, "version", false, [](RenderOptions& o, const std::string&, const std::string&) { o.showVersion = true; },
       true},
      {'o', "output-folder", true,
       [](RenderOptions& o, const std::string&, const std::string& v) { o.outputFolder = v; }, true},
      {0, "manifest", true, [](RenderOptions& o, const std::string&, const std::string& v) { o.manifestFile = v; },
       true},
      {'j', "jobs", true,
       [](RenderOptions& o, const std::string& s, const std::string& v) { o.jobs = parseWhole(s, v, 1, 1024); },
       true},
      {0, "keep-existing", false,
       [](RenderOptions& o, const std::string&, const std::string&) { o.keepExisting = true; }, true},
      {0, "shard", true,
       [](RenderOptions& o, const std::string& s, const std::string& v) { o.shard = parseShard(s, v); }, true},
  };
  return table;
}

// Needs the full name without its dashes; abbreviations are not matched. Returns null if there is
// no such option.
const OptionSpec* findLong(const std::string& name) {
  for (const auto& spec : optionTable())
    if (name == spec.longName) return &spec;
  return nullptr;
}

// Rows without a short name store 0 and are skipped, so a NUL character in an argument cannot
// match one of them.
const OptionSpec* findShort(char name) {
  for (const auto& spec : optionTable())
    if (spec.shortName != 0 && spec.shortName == name) return &spec;
  return nullptr;
}

}  // namespace

// Expects the name without dashes. The names are spelled out here, apart from the table, so
// renaming or adding a per-job option that takes a path means changing both places. The run's own
// path options, output-folder and manifest, give false.
bool optionTakesPath(const std::string& longName) {
  return longName == "ir" || longName == "preset" || longName == "save-preset" || longName == "plot";
}

// args[0] is skipped as the program's name. Options and positional arguments may be mixed in any
// order, and a repeated option overwrites the earlier value. The first bad argument ends parsing
// with a UsageError, even if -h follows it.
RenderOptions parseCommandLine(const std::vector<std::string>& args) {
  RenderOptions options;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  // Stores the value first, so a refused one is not recorded. Per-job options are then kept in one
  // uniform form: "-b 512" becomes "--block=512" and "-v" becomes "--verbose". Joining with "="
  // keeps an empty value, or one that starts with a dash, attached to its option when the list is
  // parsed again.
  auto apply = [&options](const OptionSpec& spec, const std::string& shown, const std::string& value) {
    spec.apply(options, shown, value);
    if (spec.ofTheRun) return;
    options.jobArguments.push_back(std::string("--") + spec.longName + (spec.takesValue ? "=" + value : ""));
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty string count as positional, and so does everything after "--": "--
    // -x.wav" names a file called "-x.wav".
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.compare(0, 2, "--") == 0) {
      // Only the first "=" separates, so "--ir=a=b.wav" gives the value "a=b.wav".
      const std::size_t equals = arg.find('=');
      // The name starts after the two dashes, hence the length equals - 2: in "--block=512" the
      // sign is at index 7 and the name is 5 characters long.
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionSpec* spec = findLong(name);
      const std::string shown = "--" + name;
      if (!spec) throw UsageError("unknown option '" + shown + "'");
      std::string value;
      if (spec->takesValue) {
        // "--ir=" counts as a given, empty value and does not reach for the next argument.
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
          // Takes the next argument whatever it looks like, which lets a negative number follow
          // its option. The increment keeps the loop from reading it again as an argument of its
          // own.
          value = args[++i];
        } else {
          throw UsageError(shown + ": missing value");
        }
      } else if (equals != std::string::npos) {
        throw UsageError(shown + " takes no value");
      }
      apply(*spec, shown, value);
      continue;
    }
    // One or more short options: "-q", "-qv", "-m50", "-m 50".
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionSpec* spec = findShort(arg[k]);
      const std::string shown = std::string("-") + arg[k];
      if (!spec) throw UsageError("unknown option '" + shown + "'");
      // A flag uses up one letter, and the loop goes on with the next letter of the same word.
      if (!spec->takesValue) {
        apply(*spec, shown, "");
        continue;
      }
      std::string value;
      // The rest of the word is the value, so "-qb512" sets quiet and a block of 512. An equals
      // sign is not special here: "-b=512" gives "=512", which is refused as a number.
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        throw UsageError(shown + ": missing value");
      }
      apply(*spec, shown, value);
      // The value took the rest of the word or the whole next argument, so no letters are left to
      // read as options.
      break;
    }
  }

  // Returns before the checks on positional arguments, so "-h" alone does not complain about a
  // missing INPUT.
  if (options.showHelp || options.showVersion) return options;
  if (options.batch()) {
    if (options.outputFolder && options.manifestFile)
      throw UsageError("-o FOLDER and --manifest FILE: give one of them");
    // These name a single file, which the jobs of a batch would all write to. When both are given,
    // the message names --plot.
    if (options.savePresetFile || options.plotFile)
      throw UsageError(std::string(options.plotFile ? "--plot" : "--save-preset") +
                       ": one file per job; give it in the jobs' lines of a manifest");
    if (options.manifestFile && !positional.empty())
      throw UsageError("unexpected argument '" + positional[0] + "' (the manifest names the jobs)");
    if (options.outputFolder && positional.empty()) throw UsageError("-o FOLDER: missing INPUT");
    // Outputs in a folder take their inputs' names, and "-" has none. With a manifest the list is
    // already known to be empty here.
    for (const std::string& input : positional)
      if (input == "-") throw UsageError("standard input cannot be one of a batch's inputs");
    options.inputs = positional;
    return options;
  }
  // Settings that mean something only for a batch are refused for a single render, not ignored. If
  // several are given, the message names --shard first, then -j, then --keep-existing.
  if (options.jobs || options.keepExisting || options.shard)
    throw UsageError(std::string(options.shard ? "--shard" : options.jobs ? "-j" : "--keep-existing") +
                     ": only for a batch (-o FOLDER IN... or --manifest FILE)");
  // A single render needs exactly two positional arguments; with one, it is taken as INPUT and
  // OUTPUT is reported missing.
  if (positional.size() < 2) throw UsageError(positional.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT");
  if (positional.size() > 2) throw UsageError("unexpected argument '" + positional[2] + "'");
  options.input = positional[0];
  options.output = positional[1];
  return options;
}

// Returns string literals, so the caller has nothing to free.
const char* formatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::Float: return "32-bit float";
    case SampleFormat::Int24: return "24-bit, dithered";
    case SampleFormat::Int16: return "16-bit, dithered";
  }
  // Reached only if the value is none of the enumerators, which a cast could produce.
  return "?";
}

// Parameter lines are generated with their ranges and defaults, but the other figures are typed by
// hand. The "1 to 8192" of --block, for one, has to be edited along with the block limits that
// parseFrames checks.
std::string usageText() {
  // Raw strings keep line breaks and spaces as typed. A closing parenthesis directly followed by a
  // double quote would end the literal early, so the help text must not contain that pair.
  return R"(Usage: cathedrix-render [OPTIONS] INPUT OUTPUT
  or:  cathedrix-render [OPTIONS] -o FOLDER INPUT...
  or:  cathedrix-render [OPTIONS] --manifest FILE
Runs the Cathedrix convolution reverb over an audio file, exactly as a host
runs the effect, and writes the result; or over many files, on every core.

  -i, --ir FILE          impulse response file (default: none, the unit impulse)
)" + parameterUsage('m', "PERCENT", kMixParameter) +
         parameterUsage('g', "DB", kGainParameter) + wetPathUsage() + R"(  -b, --block FRAMES     slice size to render in, 1 to 8192 (default 8192)
      --preset FILE      take the parameters and the IR from a preset: an
                         .aupreset-shaped XML property list, or an LV2 state or
                         preset of the plug-in (a .ttl file, or a folder holding
                         state.ttl); --ir, --mix and --gain given as well
                         override the preset's values
      --save-preset FILE write the settings used as an .aupreset-shaped preset
      --no-tail          stop at the end of the input (default: go on for the
                         effect's tail time)
      --format FORMAT    output samples: float (default), 24 or 16 (TPDF
                         dithered); types without float samples (.flac) take
                         24 unless told otherwise
      --plot FILE.png    draw the input, the IR and the output as waveforms
                         into a PNG
      --load-timeout S   give up when the IR has not loaded after S seconds
                         (default 120)
  -q, --quiet            no progress and no summary
  -v, --verbose          also show the engine's own log lines
  -h, --help             this text; --version prints the version

Batches:
  -o, --output-folder FOLDER
                         render every INPUT into FOLDER, under its own name
      --manifest FILE    render the jobs of FILE, one a line: INPUT OUTPUT and
                         any options above for that job alone (quoted as in a
                         shell; # starts a comment; relative paths are taken
                         from FILE's folder)
  -j, --jobs N           jobs rendered at a time, each by a worker process of
                         its own (default: one per processor)
      --keep-existing    skip a job whose OUTPUT exists (outputs are only ever
                         written whole, so an existing one is complete)
      --shard K/N        render only every N-th job, starting at job K (from
                         0): N machines with K = 0..N-1 share out a batch
A batch shows one progress line (on a terminal) and ends with a summary:
jobs done, skipped and failed, with why each failed. One failing job does
not stop the others; the exit status is 1 if any failed.

OUTPUT's type follows its extension (.wav, .aif/.aiff, .aifc, .flac, .caf,
.w64, .rf64, .au); its rate and channel count are INPUT's (mono or stereo).
With the tail, OUTPUT is INPUT's length plus ceil(tail time x rate) frames.
An existing OUTPUT is replaced only when the whole render succeeded; a run
that would write over INPUT, the IR, the preset or another file it writes is
refused (exit status 2).

Standard output carries only the summary line. Standard error carries the
progress bar (on a terminal), error lines and, with --verbose, the engine's
log lines.

Exit status: 0 success, 1 failure while running (input unreadable or damaged,
IR that fails to load, a sample that is not a finite number, output not
writable), 2 usage error, 130 interrupted.

The effect bundle CathedrixEffect.component is looked for in the folders of
CATHEDRIX_BUNDLE_PATH, beside the program, then in ../lib/cathedrix/.
)";
}

}  // namespace render
