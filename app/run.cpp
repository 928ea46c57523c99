/*
 * A run has two stages: prepareRun turns the inputs into a context, time spans, an option set and
 * a start state, and solvePrepared solves them and gives back a row count. Both entry points share
 * these stages: run works on files and writes the tables out, while runInMemory hands the context
 * back. The option set's callbacks refer to the context and the inputs, so both have to live until
 * solving ends. The order of preparation matters, since table widths and options come from values
 * read earlier, and inputs are consumed along the way, so a failure halfway leaves some already
 * gone.
 */
#include "app/run.hpp"

#include "app/kelvor_03.hpp"
#include "app/timespans.hpp"
#include "context/context.hpp"
#include "context/failure.hpp"
#include "context/numbers.hpp"
#include "context/readers.hpp"
#include "model/layout.hpp"
#include "odesuite/bvp4c.hpp"
#include "output/output_files.hpp"
#include "output/return_msg.hpp"
#include "output/streamed_output_files.hpp"
#include "output/write_data.hpp"
#include "solve/limit_cycle.hpp"
#include "solve/limit_cycle_parts.hpp"
#include "solve/options.hpp"
#include "solve/run_solver.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

namespace kelvor {
namespace {

// Serves only to estimate how many rows to reserve; it does not set the output step.
constexpr double PointsPerDay = 50;
// Rows reserved up front at most; the tables grow geometrically beyond.
constexpr double maxPresetRows = 1 << 16;
// All recording tables together may hold this many values (4 GiB of doubles).
constexpr std::size_t recordingBudget = (std::size_t{4} << 30) / sizeof(double);

// A numeric setting: its value and the text it was read from; unset until its key is met.
struct NumericSetting {
  std::optional<double> value;
  std::string text;
  void set(const std::string& t) {
    text = t;
    value = parseNumber(t);
  }
};

// A key missing from the file leaves its setting empty. That is a failure only when the chosen
// solver asks for it in buildOptions, so an integrator run needs no NMax.
struct Settings {
  NumericSetting maxStep, relt, abst, refine, NMax;
  std::optional<std::string> ODESolver;
};

Settings readSettingsFile(RunInputs& inputs, Context& ctx) {
  Settings s;
  // Keys that match no branch are skipped, and a later entry for a key would replace an earlier
  // one. The envFile value goes straight to the context because run looks at it there after
  // solving.
  for (const auto& [key, value] : parseSettings(inputs.text("Settings.txt", MissingFile::FileNotFoundText))) {
    if (key == "maxStep") s.maxStep.set(value);
    else if (key == "relt") s.relt.set(value);
    else if (key == "abst") s.abst.set(value);
    else if (key == "refine") s.refine.set(value);
    else if (key == "solver") s.ODESolver = value;
    else if (key == "NMax") s.NMax.set(value);
    else if (key == "envFile") ctx.ENVFILE = value;
  }
  return s;
}

// The map is only a view of the vector's memory; returning by value copies the numbers out, which
// matters because callers pass temporaries.
Eigen::VectorXd toVector(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Parameters 7, 3, 7 give 3, 7. The sort has to come first, since std::unique drops only
// neighbouring duplicates; the result's size becomes the width of the PARAMETERS table.
std::vector<int> distinctAscending(const std::vector<ParamPerturbation>& pets) {
  std::vector<int> numbers;
  for (const ParamPerturbation& p : pets) numbers.push_back(p.param);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// The spans come only from tmax and the state perturbation times; times that all lie at or before
// 0 and at or after tmax (a single time of 0 with a tmax of 0, or a time that is NaN) leave none,
// and a run without a span would silently write empty outputs over the seed files.
void requireSpans(const Eigen::MatrixXd& timespans, const std::vector<StatePerturbation>& pets,
                  const std::string& stptFile, const std::string& tmaxText) {
  if (timespans.rows() > 0) return;
  throw Failure("\"" + stptFile + "\": its state perturbation times (the first " + numberText(pets.front().time) +
                ", the last " + numberText(pets.back().time) + ") leave no time span to solve from 0 to tmax = " +
                tmaxText + ".");
}

// Rows reserved before solving: numRows, capped; none when numRows is not a usable count.
std::size_t presetRows(double numRows) {
  // Converting NaN, a negative or a huge double to an integer is undefined, so the first two are
  // turned away here and the cap below is applied before the cast.
  if (!std::isfinite(numRows) || numRows < 0) return 0;
  return static_cast<std::size_t>(std::min(numRows, maxPresetRows));
}

// The widths come from the output codes, the light columns and the perturbed parameters, so all of
// these must be in the context first. The light, temperature and parameter tables are created only
// when their input gave them something to record.
void createRecordingTables(Context& ctx, double numRows) {
  const std::size_t preset = presetRows(numRows);
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(ctx.OPREQUIRED.size()));
  ctx.TIME_POINTS.create(1, preset);
  ctx.RESULTS.create(ctx.OPREQUIRED.size(), preset);
  if (ctx.HAS_LD > 0) ctx.LD_CYCLE.create(static_cast<std::size_t>(ctx.HAS_LD), preset);
  if (ctx.HAS_TEMP > 0) ctx.TEMP_CYCLE.create(1, preset);
  if (!ctx.PETURBED_PARAMS.empty()) ctx.PARAMETERS.create(ctx.PETURBED_PARAMS.size(), preset);
}

[[noreturn]] void unset(const char* local, const char* key) {
  throw Failure(std::string("Undefined setting ") + local + ": Settings.txt has no line \"" + key +
                "=...\" (keys are matched exactly, case-sensitively, with nothing between the key and \"=\").");
}

double take(const NumericSetting& s, const char* local) {
  // A numeric setting has the same name in the code and in the file. The solver is the exception,
  // read from the key "solver" into ODESolver, which is why buildOptions calls unset for it
  // directly.
  if (!s.value) unset(local, local);
  return *s.value;
}

// The seed of the limit-cycle search: every number of Time.txt, and Data.txt as rows of one
// value per output code; each is consumed right after it has been read.
SeedTrajectory readSeed(RunInputs& inputs, const Context& ctx) {
  SeedTrajectory seed;
  seed.t = parseNumberStream(inputs.text("Time.txt", MissingFile::SystemReason));
  inputs.consume("Time.txt");
  seed.y = seedRows(inputs.text("Data.txt", MissingFile::SystemReason), ctx.OPREQUIRED.size(), "Data.txt");
  inputs.consume("Data.txt");
  return seed;
}

// The solver name picks which kind of option set is returned; any name other than bvp4c's takes
// the integrator branch. There reportOutcome is dropped, so such a run leaves no outcome message.
OptionSet buildOptions(Context& ctx, const Settings& s, RunInputs& inputs,
                       std::function<void(const std::string&)> reportOutcome) {
  if (!s.ODESolver) unset("ODESolver", "solver");
  if (*s.ODESolver == odesuite::bvp4cId) {
    BoundaryValueOptionSet set;
    set.BCJacobian = bcjac;
    // Both references are used only when the search asks for its seed, long after this function
    // has returned.
    set.ReadSeed = [&inputs, &ctx] { return readSeed(inputs, ctx); };
    set.ReportOutcome = std::move(reportOutcome);
    set.NMax = take(s.NMax, "NMax");
    set.NMaxText = s.NMax.text;
    return set;
  }
  IntegratorOptionSet set;
  set.OutputFcn = writeDataOf(ctx);
  // The order of these calls decides which missing setting is named: without refine and abst, the
  // failure speaks of refine.
  set.Refine = take(s.refine, "refine");
  set.MaxStep = take(s.maxStep, "maxStep");
  set.RelTol = take(s.relt, "relt");
  set.AbsTol = take(s.abst, "abst");
  set.refineText = s.refine.text;
  set.maxStepText = s.maxStep.text;
  set.reltText = s.relt.text;
  set.abstText = s.abst.text;
  return set;
}

// The value counts are checked when solving starts, after every input has been consumed.
void checkValueCounts(const Context& ctx, const Eigen::VectorXd& State_Vals) {
  if (State_Vals.size() != model::numStates)
    throw Failure("States.txt must hold exactly " + std::to_string(model::numStates) + " numbers (the initial state), "
                  "but it held " + std::to_string(State_Vals.size()) + " before its end or its first text that is not a number.");
  if (ctx.PARAM_VALS.size() < model::numParams)
    throw Failure("Params.txt must hold at least " + std::to_string(model::numParams) + " numbers (the parameters), "
                  "but it held " + std::to_string(ctx.PARAM_VALS.size()) + " before its end or its first text that is not a number.");
}

// Uses the texts as they were given rather than the parsed numbers, for example "tmax = 240,
// MaxStep = 0.5, Refine = 4"; for bvp4c only the tmax part appears.
std::string describeRun(const std::string& tmaxText, const OptionSet& options) {
  std::ostringstream s;
  s << "tmax = " << tmaxText;
  if (const auto* set = std::get_if<IntegratorOptionSet>(&options))
    s << ", MaxStep = " << set->maxStepText << ", Refine = " << set->refineText;
  return s.str();
}

}  // namespace

PreparedRun prepareRun(RunInputs& inputs, const std::string& modelname, const std::string& tmaxText,
                       std::function<void(const std::string&)> reportOutcome, std::size_t rowsHint) {
  PreparedRun prepared;
  Context& ctx = *prepared.ctx;
  const Settings settings = readSettingsFile(inputs, ctx);
  inputs.consume("Settings.txt");
  const double tmax = parseNumber(tmaxText);

  const std::string ops = modelname + ".ops";
  // The files named after the model are read but not consumed, so a run in memory lists them among
  // its unconsumed inputs.
  ctx.OPREQUIRED = parseOutputCodes(inputs.text(ops, MissingFile::FileNotFoundText), ops);
  ctx.PARAM_VALS = toVector(parseNumberStream(inputs.text("Params.txt", MissingFile::SystemReason)));
  inputs.consume("Params.txt");
  const Eigen::VectorXd State_Vals = toVector(parseNumberStream(inputs.text("States.txt", MissingFile::SystemReason)));
  inputs.consume("States.txt");

  if (inputs.present("LD.txt")) {
    ctx.LD_DEF = parseLightSchedule(inputs.text("LD.txt", MissingFile::SystemReason), "LD.txt");
    // The first column holds the times, so a schedule of three columns gives 2 light values and an
    // LD_CYCLE table of that width.
    ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
    inputs.consume("LD.txt");
  } else {
    ctx.HAS_LD = 0;
  }
  if (inputs.present("Temp.txt")) {
    ctx.TEMP_DEF = parseTemperatureSchedule(inputs.text("Temp.txt", MissingFile::SystemReason), "Temp.txt");
    ctx.HAS_TEMP = 1;
    inputs.consume("Temp.txt");
  } else {
    ctx.HAS_TEMP = 0;
  }
  if (inputs.present("Vern.txt")) {
    ctx.VERN_VALS = parseVernLines(inputs.text("Vern.txt", MissingFile::SystemReason));
    ctx.HAS_VERN = 1;
    inputs.consume("Vern.txt");
  } else {
    ctx.HAS_VERN = 0;
  }

  ctx.PARAM_PET.clear();
  ctx.PETURBED_PARAMS.clear();
  const std::string pmpt = modelname + ".pmpt";
  if (inputs.present(pmpt)) {
    // The parameter count is passed along, so Params.txt has to be read before this point.
    ctx.PARAM_PET = parseParamPerturbations(inputs.text(pmpt, MissingFile::SystemReason), pmpt,
                                            static_cast<std::size_t>(ctx.PARAM_VALS.size()));
    ctx.PETURBED_PARAMS = distinctAscending(ctx.PARAM_PET);
  }
  ctx.STATE_PET.clear();
  const std::string stpt = modelname + ".stpt";
  if (inputs.present(stpt))
    ctx.STATE_PET = parseStatePerturbations(inputs.text(stpt, MissingFile::SystemReason), stpt,
                                            static_cast<std::size_t>(State_Vals.size()));

  prepared.timespans = buildTimespans(ctx.STATE_PET, tmax);
  requireSpans(prepared.timespans, ctx.STATE_PET, stpt, tmaxText);
  // A tmax of 240 hours gives 500 rows. When tmax is NaN, std::max below returns its first
  // argument, still NaN, and presetRows then reserves nothing whatever the hint.
  const double numRows = std::trunc(tmax * PointsPerDay / 24);
  createRecordingTables(ctx, std::max(numRows, static_cast<double>(rowsHint)));
  prepared.options = buildOptions(ctx, settings, inputs, std::move(reportOutcome));
  // buildOptions has already failed if no solver was set, so this line must stay after it.
  prepared.solver = *settings.ODESolver;

  checkValueCounts(ctx, State_Vals);
  setRecordingBudget(ctx, recordingBudget, describeRun(tmaxText, prepared.options));
  prepared.initialState = State_Vals;
  return prepared;
}

std::size_t solvePrepared(PreparedRun& run) {
  const double ubound = runSolver(*run.ctx, run.solver, run.options, run.timespans, run.initialState);
  return static_cast<std::size_t>(ubound);
}

FinishedRun runInMemory(RunInputs& inputs, const std::string& modelname, const std::string& tmaxText,
                        const std::atomic<int>* stop, std::size_t rowsHint) {
  FinishedRun finished;
  PreparedRun prepared = prepareRun(
      inputs, modelname, tmaxText, [&finished](const std::string& message) { finished.message = message; }, rowsHint);
  // Set after preparation, so a stop requested while the inputs are being read takes effect only
  // once solving looks at it.
  prepared.ctx->stopRequest = stop;
  finished.rows = solvePrepared(prepared);
  // The context can leave only after solving, which reaches it through `prepared`. Moving the
  // pointer keeps the tables at the same address.
  finished.ctx = std::move(prepared.ctx);
  return finished;
}

void run(const std::string& modelname, const std::string& tmaxText) {
  // Declared before `prepared` so that it is destroyed after it: the bvp4c option set holds a
  // reference to these inputs.
  FileInputs inputs;
  PreparedRun prepared = prepareRun(inputs, modelname, tmaxText, [](const std::string& message) { ReturnMsg(message); });
  // An integration's rows are written while it runs; the limit-cycle search replaces the tables.
  std::optional<StreamedOutputFiles> streamed;
  // Has to exist before solving starts, because rows are written as they are recorded; finish then
  // receives the final row count.
  if (prepared.solver != odesuite::bvp4cId) streamed.emplace(*prepared.ctx);
  const std::size_t ubound = solvePrepared(prepared);

  if (streamed) streamed->finish(ubound);
  else writeOutputFiles(*prepared.ctx, ubound);
  if (!prepared.ctx->ENVFILE.empty()) DoCalculations(modelname);
}

}  // namespace kelvor
