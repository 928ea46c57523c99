// Runs in one process keep nothing of each other: two different cases run one after the other in
// this process, and solved on two threads at once, give each the very bytes that a fresh process
// of the program gives for that case alone.
#include "app/kelvor_03.hpp"
#include "app/timespans.hpp"
#include "context/context.hpp"
#include "context/readers.hpp"
#include "e2e/run_dir.hpp"
#include "output/format.hpp"
#include "output/write_data.hpp"
#include "solve/run_solver.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace kelvor::e2e {
namespace {

// A case: the example with some files written over or added, its settings and its tmax.
struct CaseFiles {
  std::string name;
  std::map<std::string, std::string> files;
  std::string solver;
  std::string relTol;
  std::string tmax;
};

std::string settingsText(const CaseFiles& c) {
  return "solver=" + c.solver + "\nrelt=" + c.relTol + "\nabst=1e-9\nmaxStep=1\nrefine=4\n";
}

// Two cases that differ in everything a run keeps between evaluations: the light schedule and
// its cursor, the output codes, parameter and state perturbations (so two spans, two "init"
// calls), the temperature record and the integrator.
std::vector<CaseFiles> twoCases() {
  return {
      {"entrained, ode45", {{"kelvor_03.ops", "1\n5\n9\n40\n"}}, "ode45", "1e-6", "48"},
      {"constant light with perturbations, ode15s",
       {{"LD.txt", "0 0.2\n"},
        {"Temp.txt", "0 20\n10 25\n"},
        {"kelvor_03.pmpt", "5 6 18 1.5 f\n"},
        {"kelvor_03.stpt", "3 20 2 f\n"}},
       "ode15s",
       "1e-7",
       "36"},
  };
}

void layOut(RunDir& dir, const CaseFiles& c) {
  dir.withExample();
  dir.write("Settings.txt", settingsText(c));
  for (const auto& [name, text] : c.files) dir.write(name, text);
}

// Every name a run may leave; LD.txt and Temp.txt are written over the inputs of those names.
const std::vector<std::string> kOutputs = {"Time.txt", "Data.txt", "LD.txt", "Temp.txt", "ParamVals.txt",
                                           "ReturnMsg.txt"};

// What a fresh process of the program leaves for the case: the truth for the runs below.
std::map<std::string, std::string> freshProcessOutputs(const CaseFiles& c) {
  RunDir dir;
  layOut(dir, c);
  const RunResult r = dir.run({"kelvor_03", c.tmax});
  EXPECT_EQ(r.exitCode, 0) << c.name << ": " << dir.read("ReturnMsg.txt");
  std::map<std::string, std::string> out;
  for (const std::string& name : kOutputs)
    if (dir.has(name)) out[name] = dir.read(name);
  return out;
}

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(SeparateRuns, TwoCasesOneAfterTheOtherInOneProcessEachGiveTheirOwnOutputs) {
  const std::vector<CaseFiles> cases = twoCases();
  for (int round = 0; round < 2; ++round) {  // the second round follows a run of the other case
    for (const CaseFiles& c : cases) {
      const std::map<std::string, std::string> expected = freshProcessOutputs(c);
      ASSERT_TRUE(expected.count("Data.txt")) << c.name;
      RunDir dir;
      layOut(dir, c);
      int status = -1;
      {
        WorkingDirectory here(dir.path());
        status = kelvor_03(std::string("kelvor_03"), c.tmax, std::nullopt);
      }
      EXPECT_EQ(status, 0) << c.name << ": " << dir.read("ReturnMsg.txt");
      for (const std::string& name : kOutputs) {
        ASSERT_EQ(dir.has(name), expected.count(name) == 1) << c.name << ", " << name;
        if (dir.has(name)) {
          EXPECT_TRUE(dir.read(name) == expected.at(name)) << c.name << ", " << name << " differs";
        }
      }
    }
  }
}

// A case read into a context of its own, as the driver reads it, from the files of `dir`.
struct LoadedCase {
  std::unique_ptr<Context> ctx = std::make_unique<Context>();
  Eigen::VectorXd state;
  Eigen::MatrixXd timespans;
};

Eigen::VectorXd vectorOf(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

LoadedCase load(const RunDir& dir, const CaseFiles& c) {
  LoadedCase loaded;
  Context& ctx = *loaded.ctx;
  const std::string d = dir.path().string() + "/";
  ctx.OPREQUIRED = readOutputCodes(d + "kelvor_03.ops");
  ctx.PARAM_VALS = vectorOf(readNumberStream(d + "Params.txt"));
  loaded.state = vectorOf(readNumberStream(d + "States.txt"));
  ctx.LD_DEF = readLightSchedule(d + "LD.txt");
  ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
  if (dir.has("Temp.txt")) {
    ctx.TEMP_DEF = readTemperatureSchedule(d + "Temp.txt");
    ctx.HAS_TEMP = 1;
  }
  if (dir.has("kelvor_03.pmpt")) {
    ctx.PARAM_PET = readParamPerturbations(d + "kelvor_03.pmpt", static_cast<std::size_t>(ctx.PARAM_VALS.size()));
    for (const ParamPerturbation& p : ctx.PARAM_PET) ctx.PETURBED_PARAMS.push_back(p.param);
  }
  if (dir.has("kelvor_03.stpt"))
    ctx.STATE_PET = readStatePerturbations(d + "kelvor_03.stpt", static_cast<std::size_t>(loaded.state.size()));
  const double tmax = std::stod(c.tmax);
  loaded.timespans = buildTimespans(ctx.STATE_PET, tmax);
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(ctx.OPREQUIRED.size()));
  ctx.TIME_POINTS.create(1, 0);
  ctx.RESULTS.create(ctx.OPREQUIRED.size(), 0);
  ctx.LD_CYCLE.create(static_cast<std::size_t>(ctx.HAS_LD), 0);
  if (ctx.HAS_TEMP > 0) ctx.TEMP_CYCLE.create(1, 0);
  if (!ctx.PETURBED_PARAMS.empty()) ctx.PARAMETERS.create(ctx.PETURBED_PARAMS.size(), 0);
  return loaded;
}

double solve(LoadedCase& loaded, const CaseFiles& c) {
  IntegratorOptionSet set;
  set.OutputFcn = writeDataOf(*loaded.ctx);
  set.Refine = 4;
  set.MaxStep = 1;
  set.RelTol = std::stod(c.relTol);
  set.AbsTol = 1e-9;
  return runSolver(*loaded.ctx, c.solver, set, loaded.timespans, loaded.state);
}

std::string text(const Table& table, std::size_t rows, char separator) {
  OutputBuffer buffer;
  buffer.appendTable(table, rows, separator);
  return std::string(buffer.view());
}

TEST(SeparateRuns, TwoCasesSolvedOnTwoThreadsAtOnceEachGiveTheirOwnOutputs) {
  const std::vector<CaseFiles> cases = twoCases();
  std::vector<std::map<std::string, std::string>> expected;
  std::vector<std::unique_ptr<RunDir>> dirs;
  std::vector<LoadedCase> loaded;
  for (const CaseFiles& c : cases) {
    expected.push_back(freshProcessOutputs(c));
    dirs.push_back(std::make_unique<RunDir>());
    layOut(*dirs.back(), c);
    loaded.push_back(load(*dirs.back(), c));
  }
  std::vector<double> rows(cases.size());
  std::vector<std::string> failures(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    threads.emplace_back([&, k] {
      try {
        rows[k] = solve(loaded[k], cases[k]);
      } catch (const std::exception& e) {
        failures[k] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    ASSERT_EQ(failures[k], "") << cases[k].name;
    const Context& ctx = *loaded[k].ctx;
    const auto n = static_cast<std::size_t>(rows[k]);
    EXPECT_TRUE(text(ctx.TIME_POINTS, n, '\n') == expected[k].at("Time.txt")) << cases[k].name << ": Time.txt";
    EXPECT_TRUE(text(ctx.RESULTS, n, '\t') == expected[k].at("Data.txt")) << cases[k].name << ": Data.txt";
    EXPECT_TRUE(text(ctx.LD_CYCLE, n, '\t') == expected[k].at("LD.txt")) << cases[k].name << ": LD.txt";
  }
}

}  // namespace
}  // namespace kelvor::e2e
