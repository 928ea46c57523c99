// The limit-cycle mode of the built program, run in fresh working directories: the search from a
// seed of one entrained day of the shipped example finds the periodic orbit; seeds that cannot
// give it end in one of the other two outcomes with the seed handed on unchanged; seed files that
// cannot be read fail the run.
#include "tests/e2e/run_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvor::e2e {
namespace {

const std::string kFound = "Limit cycle found successfully!";
const std::string kNotConverged = "BVS does not converge! Using seed instead.";
const std::string kNotFound = "Limit cycle not found! Using seed instead.";

std::string odeSettings(const std::string& relt, const std::string& abst) {
  return "solver=ode45\nrelt=" + relt + "\nabst=" + abst + "\nmaxStep=1\nrefine=1\n";
}
std::string bvpSettings(int NMax) { return "solver=bvp4c\nNMax=" + std::to_string(NMax) + "\n"; }

std::string lines(const std::vector<double>& values) {
  std::ostringstream s;
  s.precision(17);
  for (double v : values) s << v << "\n";
  return s.str();
}

std::string rowsText(const std::vector<std::vector<double>>& rows) {
  std::ostringstream s;
  s.precision(17);
  for (const auto& row : rows) {
    for (double v : row) s << v << "\t";
    s << "\n";
  }
  return s.str();
}

struct Seed {
  std::vector<double> t;
  std::vector<std::vector<double>> rows;
  std::string timeText() const { return lines(t); }
  std::string dataText() const { return rowsText(rows); }
};

// Runs the example with ode45 for `hours` from `states` (the example's own when empty).
RunDir& integrate(RunDir& dir, double hours, const std::string& relt, const std::string& abst,
                  const std::string& states = "") {
  dir.withExample().write("Settings.txt", odeSettings(relt, abst));
  if (!states.empty()) dir.write("States.txt", states);
  const RunResult r = dir.run({"kelvor_03", std::to_string(hours)});
  EXPECT_EQ(r.exitCode, 0) << dir.read("ReturnMsg.txt");
  return dir;
}

// The day from 240 h to 264 h of a run of the example: after ten days under 12:12 light-dark it
// is entrained. The schedule starts a light phase at 240 h as at 0 h.
const Seed& entrainedDay() {
  static const Seed seed = [] {
    RunDir dir;
    integrate(dir, 264, "1e-9", "1e-12");
    const auto t = numbersOf(dir.read("Time.txt"));
    const auto rows = rowsOf(dir.read("Data.txt"));
    Seed s;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] >= 240) {
        s.t.push_back(t[k]);
        s.rows.push_back(rows[k]);
      }
    }
    return s;
  }();
  return seed;
}

// The state on the entrained orbit at the start of a light phase: day 29 of a tight run, by
// which the example repeats every 24 h to far below the accuracy asked of the search.
const std::vector<double>& orbitAtLightsOn() {
  static const std::vector<double> state = [] {
    RunDir dir;
    integrate(dir, 696, "1e-10", "1e-13");
    return rowsOf(dir.read("Data.txt")).back();
  }();
  return state;
}

double largestRelativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    d = std::max(d, std::abs(a[i] - b[i]) / std::max(std::abs(b[i]), 1e-3));
  return d;
}

// The light of the example's schedule at time t: 0.05 in the first half of every day.
double exampleLight(double t) { return std::fmod(t, 24.0) < 12 ? 0.05 : 0.0; }

RunResult search(RunDir& dir, const Seed& seed, int NMax) {
  dir.withExample()
      .write("Settings.txt", bvpSettings(NMax))
      .write("Time.txt", seed.timeText())
      .write("Data.txt", seed.dataText());
  return dir.run({"kelvor_03", "24"});
}

// The output equals the seed, value for value after the "%f" round trip.
void expectSeedHandedOn(const RunDir& dir, const Seed& seed) {
  const auto t = numbersOf(dir.read("Time.txt"));
  ASSERT_EQ(t.size(), seed.t.size());
  for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(t[k], seed.t[k], 5e-7) << "time " << k;
  const auto rows = rowsOf(dir.read("Data.txt"));
  ASSERT_EQ(rows.size(), seed.rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), seed.rows[k].size()) << "row " << k;
    for (std::size_t c = 0; c < rows[k].size(); ++c) EXPECT_NEAR(rows[k][c], seed.rows[k][c], 5e-7);
  }
}

TEST(BvpSearch, FromAnEntrainedDayFindsThePeriodicOrbit) {
  RunDir dir;
  const RunResult r = search(dir, entrainedDay(), 5000);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.read("ReturnMsg.txt"), kFound);
  for (const char* consumed : {"Settings.txt", "Params.txt", "States.txt"}) EXPECT_FALSE(dir.has(consumed));

  const auto t = numbersOf(dir.read("Time.txt"));
  const auto rows = rowsOf(dir.read("Data.txt"));
  ASSERT_GE(t.size(), 10u);
  ASSERT_EQ(rows.size(), t.size());
  EXPECT_EQ(t.front(), 240);
  EXPECT_EQ(t.back(), 264);
  // Every time distinct as printed, the two around the light switch at 252 h included: a
  // program that interpolates the orbit needs increasing times.
  for (std::size_t k = 1; k < t.size(); ++k) EXPECT_LT(t[k - 1], t[k]) << "line " << k + 1 << " of Time.txt";
  for (const auto& row : rows) ASSERT_EQ(row.size(), 83u);

  // Periodic, and on the orbit that a long integration settles on.
  EXPECT_LT(largestRelativeDifference(rows.back(), rows.front()), 1e-5);
  EXPECT_LT(largestRelativeDifference(rows.front(), orbitAtLightsOn()), 1e-3);

  // The light in force at each time of the orbit, one row per time.
  const auto light = rowsOf(dir.read("LD.txt"));
  ASSERT_EQ(light.size(), t.size());
  for (std::size_t k = 0; k < t.size(); ++k) {
    const double phase = std::fmod(t[k], 12.0);
    if (phase < 1e-5 || phase > 12 - 1e-5) continue;  // a printed time this close to a switch is ambiguous
    ASSERT_EQ(light[k].size(), 1u);
    EXPECT_EQ(light[k][0], exampleLight(t[k])) << "t = " << t[k];
  }

  // Integrating the orbit's first state over the day with a tight tolerance returns to it.
  RunDir again;
  std::string start;
  for (double v : rows.front()) start += std::to_string(v) + "\n";
  integrate(again, 24, "1e-10", "1e-13", start);
  EXPECT_LT(largestRelativeDifference(rowsOf(again.read("Data.txt")).back(), rows.front()), 2e-3);
}

struct FailedSearch {
  std::string name;
  std::function<Seed()> seed;
  int NMax;
  std::vector<std::pair<std::string, std::string>> files;  // written after the example's
  std::vector<std::string> outcomes;                       // the messages it may end with
};

Seed withoutLastRow() {
  Seed s = entrainedDay();
  s.rows.pop_back();
  return s;
}

Seed constantStates() {
  Seed s = entrainedDay();
  for (auto& row : s.rows) row.assign(83, 1.0);
  return s;
}

// Every 50th point of the day: far too few for the tolerance within a small NMax.
Seed sparseDay() {
  const Seed& day = entrainedDay();
  Seed s;
  for (std::size_t k = 0; k < day.t.size(); k += 50) {
    s.t.push_back(day.t[k]);
    s.rows.push_back(day.rows[k]);
  }
  s.t.push_back(day.t.back());
  s.rows.push_back(day.rows.back());
  return s;
}

// Rows of the first 20 states only, with an output list of those 20 codes.
Seed narrowRows() {
  Seed s = entrainedDay();
  for (auto& row : s.rows) row.resize(20);
  return s;
}
std::string codes(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += std::to_string(k) + "\n";
  return text;
}

TEST(BvpSearch, SeedsThatGiveNoOrbitEndInAnOutcomeAndHandTheSeedOn) {
  const std::vector<FailedSearch> cases = {
      {"rows one fewer than times", withoutLastRow, 5000,
       {{"Temp.txt", "0 20\n252 25\n"}, {"kelvor_03.pmpt", "5 250 255 2 f\n"}}, {kNotFound}},
      {"rows narrower than the state", narrowRows, 5000, {{"kelvor_03.ops", codes(20)}}, {kNotFound}},
      {"tolerance not met within NMax", sparseDay, 60, {}, {kNotConverged}},
      {"far from the orbit", constantStates, 5000, {}, {kFound, kNotConverged, kNotFound}},
      {"constant light: no isolated orbit of a fixed period", [] { return entrainedDay(); }, 5000,
       {{"LD.txt", "0 0.05\n"}}, {kFound, kNotConverged, kNotFound}},
  };
  for (const FailedSearch& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    const Seed seed = c.seed();
    dir.withExample()
        .write("Settings.txt", bvpSettings(c.NMax))
        .write("Time.txt", seed.timeText())
        .write("Data.txt", seed.dataText());
    for (const auto& [name, text] : c.files) dir.write(name, text);
    const RunResult r = dir.run({"kelvor_03", "24"});
    ASSERT_EQ(r.exitCode, 0) << dir.read("ReturnMsg.txt");
    const std::string message = dir.read("ReturnMsg.txt");
    ASSERT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), message), c.outcomes.end()) << message;
    if (message == kFound) {
      const auto rows = rowsOf(dir.read("Data.txt"));
      EXPECT_LT(largestRelativeDifference(rows.back(), rows.front()), 1e-5);
      continue;
    }
    expectSeedHandedOn(dir, seed);
    // The light, temperature and perturbed parameter in force at each seed time.
    const auto t = numbersOf(dir.read("Time.txt"));
    const auto light = rowsOf(dir.read("LD.txt"));
    ASSERT_EQ(light.size(), t.size());
    if (dir.has("Temp.txt")) {
      const auto temperature = numbersOf(dir.read("Temp.txt"));
      ASSERT_EQ(temperature.size(), t.size());
      const auto parameter = rowsOf(dir.read("ParamVals.txt"));
      ASSERT_EQ(parameter.size(), t.size() + 1);
      EXPECT_EQ(parameter[0], std::vector<double>{5});
      const double base = numbersOf(RunDir().withExample().read("Params.txt"))[4];
      for (std::size_t k = 0; k < t.size(); ++k) {
        if (std::abs(t[k] - 252) < 1e-5 || std::abs(t[k] - 250) < 1e-5 || std::abs(t[k] - 255) < 1e-5) continue;
        EXPECT_EQ(light[k][0], exampleLight(t[k]));
        EXPECT_EQ(temperature[k], t[k] < 252 ? 20 : 25);
        EXPECT_NEAR(parameter[k + 1][0], t[k] >= 250 && t[k] < 255 ? 2 * base : base, 1e-6);
      }
    }
  }
}

struct UnreadableSeed {
  std::string name;
  std::string time;  // "" : no Time.txt
  std::string data;  // "" : no Data.txt
  std::string ops;   // "" : the example's output list
  std::string says;  // part of the failure's message
  bool dataStays;
};

TEST(BvpSearch, SeedFilesThatCannotBeReadFailTheRunAfterDeletingWhatWasRead) {
  const std::string times = "0\n12\n24\n";
  std::string row;
  for (int c = 0; c < 83; ++c) row += "0.5\t";
  const std::string data = row + "\n" + row + "\n" + row + "\n";
  const std::vector<UnreadableSeed> cases = {
      {"no Data.txt", times, "", "", "Data.txt", false},
      {"text where a number belongs", times, row + "\n" + row.substr(0, 20) + "abc\n" + row + "\n", "",
       "where a number belongs", true},
      {"a last row shorter than the output list", times, data + "0.5\t0.5\n", "", "the last row would hold 2", true},
      {"an output list of no codes", times, data, " \n", "no codes", true},
  };
  for (const UnreadableSeed& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    dir.withExample().write("Settings.txt", bvpSettings(5000)).write("Time.txt", c.time);
    if (!c.data.empty()) dir.write("Data.txt", c.data);
    if (!c.ops.empty()) dir.write("kelvor_03.ops", c.ops);
    const RunResult r = dir.run({"kelvor_03", "24"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(dir.read("ReturnMsg.txt").find(c.says), std::string::npos) << dir.read("ReturnMsg.txt");
    EXPECT_FALSE(dir.has("Time.txt"));
    EXPECT_EQ(dir.has("Data.txt"), c.dataStays);
  }
}

TEST(BvpSearch, ADataFileWithoutNumbersFailsTheSearchAndThenTheRunWithBothSeedFilesGone) {
  RunDir dir;
  dir.withExample().write("Settings.txt", bvpSettings(5000)).write("Time.txt", "0\n12\n24\n").write("Data.txt", "\n");
  const RunResult r = dir.run({"kelvor_03", "24"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string message = dir.read("ReturnMsg.txt");
  EXPECT_NE(message, kNotFound);  // the run's failure replaced the search's message
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(dir.has("Time.txt"));
  EXPECT_FALSE(dir.has("Data.txt"));
}

}  // namespace
}  // namespace kelvor::e2e
