// Whole runs of the built program in fresh working directories: the example, the command line,
// the order in which inputs are read and deleted, the settings, perturbations and output files.
#include "e2e/run_dir.hpp"
#include "model/rates.hpp"
#include "odesuite/odesuite.hpp"

#include <cmath>
#include <string_view>

using namespace kelvor::e2e;

namespace {

const std::vector<std::string> consumedInputs = {"LD.txt", "Params.txt", "Settings.txt", "States.txt"};

// Puts `extra` after the usable defaults. Since the last occurrence of a key counts, a line such
// as "relt=abc\n" overrides relt=1e-6 without the defaults having to be edited. `extra` has to
// bring its own line end, and `solver` goes in as it stands, so "ode45 " keeps its trailing blank.
std::string settingsWith(const std::string& extra, const std::string& solver = "ode45") {
  return "solver=" + solver + "\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n" + extra;
}

// The light the tests expect of the example's schedule: 0.05 for the first twelve hours of a day,
// 0 for the rest. A switch belongs to the new phase: t = 12 gives 0, and t = 24 gives 0.05 because
// the remainder is back at 0.
double lightAt(double t) { return std::fmod(t, 24.0) < 12 ? 0.05 : 0.0; }

}  // namespace

TEST(Run, ExampleRunWritesTimeDataAndLightAndConsumesItsInputs) {
  RunDir d;
  d.withExample();
  const RunResult r = d.run({"kelvor_03", "48"});
  ASSERT_EQ(r.exitCode, 0) << d.read("ReturnMsg.txt");
  // The exact list shows several things at once: Params.txt, Settings.txt and States.txt are gone,
  // no ReturnMsg.txt was written and nothing temporary stayed behind. LD.txt is here as an output,
  // one light value per recorded time, in place of the schedule it was read from. files() sorts by
  // character code, so capitals come before "kelvor_03.ops".
  EXPECT_EQ(d.files(), (std::vector<std::string>{"Data.txt", "LD.txt", "Time.txt", "kelvor_03.ops"}));
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  const auto data = rowsOf(d.read("Data.txt"));
  const auto light = rowsOf(d.read("LD.txt"));
  ASSERT_GT(t.size(), 100u);
  // Compared as text because a parsed number would not show the format: six decimals and a bare
  // LF.
  EXPECT_EQ(d.read("Time.txt").substr(0, 9), "0.000000\n");
  EXPECT_EQ(t.back(), 48);
  ASSERT_EQ(data.size(), t.size());
  ASSERT_EQ(light.size(), t.size());
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]) << i;
  for (std::size_t i = 0; i < t.size(); ++i) {
    ASSERT_EQ(data[i].size(), 83u);
    ASSERT_EQ(light[i].size(), 1u);
    // Rows within 1e-5 h of a multiple of 12 are left out. Times are printed with six decimals, so
    // a row just before a switch can print as if it were on or after it, and lightAt would then
    // give the other phase.
    if (std::fmod(t[i], 12.0) > 1e-5 && std::fmod(t[i], 12.0) < 12 - 1e-5) {
      EXPECT_EQ(light[i][0], lightAt(t[i])) << t[i];
    }
  }
  // The first row is the initial state itself.
  const std::vector<double> y0 = numbersOf(RunDir().withExample().read("States.txt"));
  // 5e-7 is half a unit of the sixth decimal, the most that printing can move a value.
  for (int k = 0; k < 83; ++k) EXPECT_NEAR(data[0][k], y0[k], 5e-7) << k;
  // Every line ends with a tab after its last value and an LF.
  const std::string text = d.read("Data.txt");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\t\n");
}

TEST(Run, RecordedFluxesBelongToTheStatesOfTheirOwnRow) {
  // Output codes: MnRo (3), McPo (8), MnPo's transcription with light (82), tmc*MnRo (75),
  // umPo*McPo (84), G (1). With Refine 3 most rows are interpolated points.
  RunDir d;
  d.withExample().write("kelvor_03.ops", "3 8 82 75 84 1\n").write("Settings.txt", settingsWith("", "ode45"));
  d.write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=3\n");
  // Read before the run, which deletes Params.txt.
  const std::vector<double> p = numbersOf(d.read("Params.txt"));
  ASSERT_EQ(d.run({"kelvor_03", "30"}).exitCode, 0) << d.read("ReturnMsg.txt");
  // The model numbers parameters from 1 and this vector from 0: tmc, parameter 26, is p[25].
  const double trPo = p[20], tmc = p[25], umPo = p[31];
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  const auto rows = rowsOf(d.read("Data.txt"));
  ASSERT_EQ(rows.size(), t.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Columns follow the order of the codes in kelvor_03.ops, not their numeric order: code 3 was
    // written first and is r[0], code 1 last and is r[5].
    const double MnRo = r[0], McPo = r[1], G = r[5];
    const double light = i == 0 ? 0.05 : lightAt(t[i]);
    // Adding 1e-4 before taking the remainder puts both sides of a switch into one interval:
    // 11.99995 gives 0.00005 and 12.00005 gives 0.00015, both skipped, while 12.0002 gives 0.0003
    // and is checked. The row at t = 0 falls into the interval too.
    if (std::abs(std::fmod(t[i] + 1e-4, 12.0)) < 2e-4) continue;  // a row at a light switch
    const double g1 = 1 - G;
    // The tolerance follows the rounding of the printed values. G may be off by 5e-7, and the
    // slope of (1 - G)^5 is at most 5 for G between 0 and 1, hence 5 * trPo * 5e-7. The further
    // 1e-6 covers the rounding of the flux itself.
    EXPECT_NEAR(r[2], trPo * g1 * g1 * g1 * g1 * g1 + light, 5 * trPo * 5e-7 + 1e-6) << "t = " << t[i];
    EXPECT_NEAR(r[3], tmc * MnRo, tmc * 5e-7 + 1e-6) << "t = " << t[i];
    EXPECT_NEAR(r[4], umPo * McPo, umPo * 5e-7 + 1e-6) << "t = " << t[i];
  }
}

TEST(Run, ArgumentsAndModes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string returnMsgContains;  // empty: no ReturnMsg.txt
  };
  // A missing argument ends with 1 and a message file, an unknown mode with 2 and no file. The
  // mode is compared exactly, so a change of case or a trailing blank makes it unknown. "final"
  // succeeds without consuming an input or writing an output.
  const Case cases[] = {
      {{}, 1, "modelname"},
      {{"kelvor_03"}, 1, "tmax"},
      {{"kelvor_03", "48", "final"}, 0, ""},
      {{"kelvor_03", "48", "RUN"}, 2, ""},
      {{"kelvor_03", "48", "run "}, 2, ""},
      {{"kelvor_03", "48", "Final"}, 2, ""},
  };
  for (const Case& c : cases) {
    RunDir d;
    d.withExample();
    const auto before = d.files();
    const RunResult r = d.run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.size();
    if (c.returnMsgContains.empty()) {
      // RunDir::run keeps the error stream in a file inside this directory and removes it before
      // it returns, so it does not appear in this list. Only names are compared here, not
      // contents.
      EXPECT_EQ(d.files(), before);
    } else {
      EXPECT_NE(d.read("ReturnMsg.txt").find(c.returnMsgContains), std::string::npos) << d.read("ReturnMsg.txt");
      auto after = d.files();
      after.erase(std::find(after.begin(), after.end(), "ReturnMsg.txt"));
      EXPECT_EQ(after, before);
    }
  }
}

TEST(Run, AFourthArgumentIsRefusedBeforeAnythingIsTouched) {
  RunDir d;
  d.withExample();
  const auto before = d.files();
  const RunResult r = d.run({"kelvor_03", "48", "run", "extra"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.stderrText,
            "Run-time Error: File: kelvor_03 Line: 1 Column: 1 The function \"kelvor_03\" was called with more than the "
            "declared number of inputs (3).\n");
  EXPECT_EQ(d.files(), before);
}

TEST(Run, MissingInputsFailAndLeaveExactlyTheFilesNotYetConsumed) {
  struct Case {
    std::string missing;
    std::string message;                // exact when it starts with '=' , else a part of it
    std::vector<std::string> leftInputs;  // of Settings, Params, States, LD, .ops
  };
  // Read downwards, the rows show the reading order: Settings.txt, kelvor_03.ops, Params.txt,
  // States.txt, LD.txt. An input is deleted once it has been read, so a failure leaves those that
  // come later. With Params.txt missing, for example, Settings.txt is already gone while
  // States.txt and LD.txt remain. The .ops file stays wherever it was given.
  const Case cases[] = {
      {"Settings.txt", "=File not found.", {"LD.txt", "Params.txt", "States.txt", "kelvor_03.ops"}},
      {"kelvor_03.ops", "=File not found.", {"LD.txt", "Params.txt", "States.txt"}},
      {"Params.txt", "Params.txt", {"LD.txt", "States.txt", "kelvor_03.ops"}},
      {"States.txt", "States.txt", {"LD.txt", "kelvor_03.ops"}},
      {"LD.txt", "light", {"kelvor_03.ops"}},
  };
  for (const Case& c : cases) {
    RunDir d;
    d.withExample().remove(c.missing);
    EXPECT_EQ(d.run({"kelvor_03", "48"}).exitCode, 1) << c.missing;
    const std::string msg = d.read("ReturnMsg.txt");
    if (c.message[0] == '=') EXPECT_EQ(msg, c.message.substr(1)) << c.missing;
    else EXPECT_NE(msg.find(c.message), std::string::npos) << c.missing << ": " << msg;
    std::vector<std::string> expected = c.leftInputs;
    expected.push_back("ReturnMsg.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(d.files(), expected) << c.missing;
  }
}

TEST(Run, UnequalLightRowsFailAndLeaveLightScheduleInPlace) {
  RunDir d;
  // The first row has two values and the second three. Settings.txt, Params.txt and States.txt
  // have been consumed by the time this is noticed, but LD.txt is not deleted when its rows do not
  // fit together.
  d.withExample().write("LD.txt", "0 0.05\n12 0 7\n");
  EXPECT_EQ(d.run({"kelvor_03", "48"}).exitCode, 1);
  EXPECT_NE(d.read("ReturnMsg.txt").find("LD.txt"), std::string::npos) << d.read("ReturnMsg.txt");
  EXPECT_EQ(d.files(), (std::vector<std::string>{"LD.txt", "ReturnMsg.txt", "kelvor_03.ops"}));
}

TEST(Run, UnsetSettingsFailInTheirOrderAfterEveryInputIsConsumed) {
  struct Case {
    std::string settings;
    std::string named;
  };
  // Where several settings are unset, the one named shows which is checked first: with both
  // maxStep and relt absent it is maxStep, and for bvp4c it is NMax although the other four are
  // absent too. "MaxStep" does not set maxStep, since keys are case sensitive.
  const Case cases[] = {
      {"relt=1e-6\nabst=1e-9\nmaxStep=1\nrefine=4\n", "ODESolver"},
      {"solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=1\n", "refine"},
      {"solver=ode45\nrelt=1e-6\nabst=1e-9\nMaxStep=1\nrefine=4\n", "maxStep"},
      {"solver=ode45\nabst=1e-9\nrefine=4\n", "maxStep"},
      {"solver=ode45\nmaxStep=1\nrefine=4\nabst=1e-9\n", "relt"},
      {"solver=ode45\nmaxStep=1\nrefine=4\nrelt=1e-6\n", "abst"},
      {"solver=bvp4c\n", "NMax"},
  };
  for (const Case& c : cases) {
    RunDir d;
    // The optional files are given so that the list at the end shows them consumed as well, before
    // the settings are checked.
    d.withExample().write("Settings.txt", c.settings).write("Temp.txt", "0 20\n").write("Vern.txt", "x\n");
    EXPECT_EQ(d.run({"kelvor_03", "48"}).exitCode, 1);
    const std::string msg = d.read("ReturnMsg.txt");
    EXPECT_NE(msg.find(c.named), std::string::npos) << c.settings << msg;
    // The message must name one setting only. The leading blank and the colon restrict the search
    // to a setting being reported, so that the same word elsewhere in the text does not count.
    for (const std::string other : {"refine", "maxStep", "relt", "abst", "NMax", "ODESolver"}) {
      if (other != c.named) {
        EXPECT_EQ(msg.find(" " + other + ":"), std::string::npos) << msg;
      }
    }
    EXPECT_EQ(d.files(), (std::vector<std::string>{"ReturnMsg.txt", "kelvor_03.ops"})) << c.settings;
  }
}

TEST(Run, UnusableSettingValuesAreRefusedNamingSettingOptionAndText) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The line is appended after a usable value of the same key and overrides it. Two texts are ones
  // a lenient number reader would accept: strtod takes "0x10" as 16 and reads "1,5" as 1, stopping
  // at the comma. Both must be refused with the whole text quoted. 2147483648 is one above the
  // largest value taken.
  const Case cases[] = {
      {"relt=abc", "relt (RelTol) = \"abc\""},
      {"abst=0", "abst (AbsTol) = \"0\""},
      {"maxStep=-1", "maxStep (MaxStep) = \"-1\""},
      {"refine=2.5", "refine (Refine) = \"2.5\""},
      {"refine=0x10", "refine (Refine) = \"0x10\""},
      {"refine=0", "Refine must be a positive whole number"},
      // Above the largest whole number taken: refused as too large, not as no whole number.
      {"refine=2147483648", "refine (Refine) = \"2147483648\": Refine must be at most 2147483647, the largest"},
      {"refine=1e300", "Refine must be at most 2147483647"},
      {"relt=1,5", "relt (RelTol) = \"1,5\""},
  };
  for (const Case& c : cases) {
    RunDir d;
    d.withExample().write("Settings.txt", settingsWith(c.line + "\n"));
    EXPECT_EQ(d.run({"kelvor_03", "24"}).exitCode, 1) << c.line;
    EXPECT_NE(d.read("ReturnMsg.txt").find(c.expected), std::string::npos) << d.read("ReturnMsg.txt");
    EXPECT_FALSE(d.has("Time.txt"));
  }
}

TEST(Run, SettingsAreMatchedExactlyAndTheLastOccurrenceCounts) {
  RunDir d;
  // CR LF line ends, a key with a blank before "=", an unknown key, a line without "=" and a
  // repeated key whose last value is usable.
  d.withExample().write("Settings.txt",
                        "solver=ode45\r\nrelt=abc\r\nrelt =1\r\nSolver=nothing\r\nno equals sign\r\n\r\nabst=1e-9\r\n"
                        "maxStep=1\r\nrefine=1\r\nrelt=1e-6\r\nenvFile=whatever\r\n");
  // Success is itself the evidence. Had the first relt counted, "abc" would have been refused; had
  // keys ignored case, "nothing" would have replaced the solver; and a CR left on "ode45" would
  // have made it an unknown name.
  ASSERT_EQ(d.run({"kelvor_03", "24"}).exitCode, 0) << d.read("ReturnMsg.txt");
  EXPECT_FALSE(d.has("ReturnMsg.txt"));
  EXPECT_EQ(numbersOf(d.read("Time.txt")).back(), 24);
}

TEST(Run, UnknownSolverFailsWithoutWritingOutputs) {
  for (const std::string solver : {"ODE45", "ode45 ", "rk4"}) {
    RunDir d;
    d.withExample().write("Settings.txt", settingsWith("", solver));
    EXPECT_EQ(d.run({"kelvor_03", "24"}).exitCode, 1);
    // The quotes make the trailing blank of "ode45 " part of what is looked for.
    EXPECT_NE(d.read("ReturnMsg.txt").find("\"" + solver + "\""), std::string::npos) << d.read("ReturnMsg.txt");
    EXPECT_EQ(d.files(), (std::vector<std::string>{"ReturnMsg.txt", "kelvor_03.ops"}));
  }
}

TEST(Run, StatePerturbationsCutTheSpansAndJumpTheState) {
  RunDir d;
  // MnPo (state 7) is set to 10 at 6 h and doubled at 30 h; the second line at 6 h adds 1 more.
  d.withExample().write("kelvor_03.stpt", "7 6 10 a\n7 6 1 x\n7 30 2 f\n");
  ASSERT_EQ(d.run({"kelvor_03", "48"}).exitCode, 0) << d.read("ReturnMsg.txt");
  EXPECT_TRUE(d.has("kelvor_03.stpt"));
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  const auto rows = rowsOf(d.read("Data.txt"));
  // Exact comparison works because the spans end on the perturbation times themselves, which print
  // without loss. For a time that was not recorded this gives t.size(), which the two assertions
  // below catch before it is used as an index.
  auto at = [&](double time) { return std::find(t.begin(), t.end(), time) - t.begin(); };
  const auto i6 = at(6), i30 = at(30);
  ASSERT_LT(i6, static_cast<long>(t.size()));
  ASSERT_LT(i30, static_cast<long>(t.size()));
  EXPECT_EQ(std::count(t.begin(), t.end(), 6.0), 1);  // the shared point is recorded once
  EXPECT_LT(rows[i6][6], 1.0);                         // recorded before the jump
  EXPECT_NEAR(rows[i6 + 1][6], 11.0, 0.2);             // just after it: 10 + 1, decaying
  // The next row lies a little after the jump, when the doubled value has already begun to decay,
  // hence the margin of 5 %. Column 6 is state 7, as the example records the states in order.
  EXPECT_NEAR(rows[i30 + 1][6], 2 * rows[i30][6], 0.05 * rows[i30][6]);
}

TEST(Run, OutOfOrderPerturbationTimesIntegrateBackwards) {
  RunDir d;
  // Backwards the model's fast decay becomes fast growth, so the backward span is kept short.
  d.withExample().write("kelvor_03.stpt", "7 20 0 +\n7 19.75 0 +\n");
  ASSERT_EQ(d.run({"kelvor_03", "48"}).exitCode, 0) << d.read("ReturnMsg.txt");
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  // spans (0, 20), (20, 19.75), (19.75, 48)
  const auto i20 = std::find(t.begin(), t.end(), 20.0) - t.begin();
  ASSERT_LT(i20 + 1, static_cast<long>(t.size()));
  // The times are taken in file order, not sorted, so the row after 20 goes back towards 19.75.
  // Both lines add 0: they cut the spans and leave the state as it was.
  EXPECT_LT(t[i20 + 1], 20);
  EXPECT_EQ(t.back(), 48);
}

TEST(Run, BackwardRunFromANegativeTmax) {
  RunDir d;
  d.withExample();
  // Backwards the model's fast decay becomes fast growth, so the span is kept short.
  ASSERT_EQ(d.run({"kelvor_03", "-0.5"}).exitCode, 0) << d.read("ReturnMsg.txt");
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  EXPECT_EQ(t.front(), 0);
  EXPECT_EQ(t.back(), -0.5);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i], t[i - 1]);
}

TEST(Run, ParameterPerturbationsAreRecordedInParamVals) {
  RunDir d;
  // Parameter 26 (tmc) halved from 5 h to 10 h; parameter 3 set to 7 from 20 h on (off before on).
  d.withExample().write("kelvor_03.pmpt", "26 5 10 0.5 f\n3 20 0 7 a\n26 40 40 9 a\n");
  const std::vector<double> p = numbersOf(d.read("Params.txt"));
  ASSERT_EQ(d.run({"kelvor_03", "24"}).exitCode, 0) << d.read("ReturnMsg.txt");
  const std::string text = d.read("ParamVals.txt");
  // The header lists the perturbed parameters in ascending order and once each, although the file
  // names 26, 3, 26.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "3.000000\t26.000000\t\n");
  const auto rows = rowsOf(text.substr(text.find('\n') + 1));
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  ASSERT_EQ(rows.size(), t.size());
  for (std::size_t i = 1; i < t.size(); ++i) {
    // A perturbation holds from its start up to but not including its end: at t = 5 parameter 26
    // is halved, at t = 10 it has its own value again. The third line starts at 40 h, after the
    // run's end, and has no effect.
    EXPECT_NEAR(rows[i][0], t[i] >= 20 ? 7.0 : p[2], 5e-7) << t[i];
    EXPECT_NEAR(rows[i][1], t[i] >= 5 && t[i] < 10 ? 0.5 * p[25] : p[25], 5e-7) << t[i];
  }
}

TEST(Run, TemperatureAndPassThroughFilesComeBack) {
  RunDir d;
  // Mixed line ends, a tab, an empty line and no final LF: any treatment of the file as lines of
  // text would change at least one of them.
  const std::string vern = "first line\r\nsecond\tline\n\nlast without end";
  d.withExample().write("Temp.txt", "0 20 12 25\n").write("Vern.txt", vern);
  ASSERT_EQ(d.run({"kelvor_03", "24"}).exitCode, 0) << d.read("ReturnMsg.txt");
  EXPECT_EQ(d.read("Vern.txt"), vern);
  const std::vector<double> temps = numbersOf(d.read("Temp.txt"));
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  ASSERT_EQ(temps.size(), t.size());
  // Temperature is a step function, not interpolated: 6 h gives 20, not 22.5, and 12 h already
  // gives 25.
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(temps[i], t[i] < 12 ? 20 : 25) << t[i];
}

TEST(Run, AnEarlierReturnMessageStaysAfterASuccessfulRun) {
  RunDir d;
  d.withExample().write("ReturnMsg.txt", "from before");
  ASSERT_EQ(d.run({"kelvor_03", "6"}).exitCode, 0);
  EXPECT_EQ(d.read("ReturnMsg.txt"), "from before");
}

TEST(Run, ValueCountsAreCheckedWhenSolvingStarts) {
  struct Case {
    std::string file, text, named;
  };
  std::string states82, params45;
  for (int i = 0; i < 82; ++i) states82 += "0.1\n";
  for (int i = 0; i < 45; ++i) params45 += "1\n";
  // The model has 83 states, so 82 and 84 values are tried. The count is not checked while
  // reading: the inputs are consumed by the time the run fails.
  const Case cases[] = {{"States.txt", states82, "States.txt"},
                        {"States.txt", states82 + "0.1\n0.1\n", "States.txt"},
                        {"Params.txt", params45, "Params.txt"}};
  for (const Case& c : cases) {
    RunDir d;
    d.withExample().write(c.file, c.text);
    EXPECT_EQ(d.run({"kelvor_03", "24"}).exitCode, 1);
    EXPECT_NE(d.read("ReturnMsg.txt").find(c.named), std::string::npos) << d.read("ReturnMsg.txt");
    EXPECT_EQ(d.files(), (std::vector<std::string>{"ReturnMsg.txt", "kelvor_03.ops"}));
  }
}

TEST(Run, TmaxThatIsNoUsableTimeFailsNamingTheSpan) {
  for (const std::string tmax : {"abc", "0", "inf", "nan"}) {
    RunDir d;
    d.withExample();
    // An unusable tmax is a failure of the run, with exit code 1 and a message file, unlike an
    // unknown mode, which ends with 2 and leaves no file.
    EXPECT_EQ(d.run({"kelvor_03", tmax}).exitCode, 1) << tmax;
    EXPECT_NE(d.read("ReturnMsg.txt").find("span"), std::string::npos) << d.read("ReturnMsg.txt");
    EXPECT_FALSE(d.has("Time.txt"));
  }
}

TEST(Run, WithAllStatesRecordedEveryFluxColumnMatchesItsRowsStates) {
  // The example's codes give the 83 states in state order; five flux codes follow. Each flux is
  // recomputed here from the recorded states of its own row: a row that held what an earlier
  // stage evaluation left would be off by far more than the rounding of the printed values.
  RunDir d;
  d.withExample();
  // The added codes become columns 83 to 87. This relies on the example's file ending in white
  // space; otherwise its last code and "82" would run together, and the row size of 88 checked
  // below would not be met.
  d.write("kelvor_03.ops", d.read("kelvor_03.ops") + "82\n104\n122\n156\n224\n");
  const std::vector<double> p = numbersOf(d.read("Params.txt"));
  ASSERT_EQ(d.run({"kelvor_03", "36"}).exitCode, 0) << d.read("ReturnMsg.txt");
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  const auto rows = rowsOf(d.read("Data.txt"));
  ASSERT_EQ(rows.size(), t.size());
  const double ac = p[8], dc = p[9], ar = p[10], dr = p[11], Ct = p[17], trPo = p[20], tmc = p[25], Nf = p[35];
  const int cHolding[] = {19, 20, 21, 22, 25, 26, 37, 39, 38, 40, 41, 43, 42, 44,
                          47, 48, 51, 52, 63, 65, 64, 66, 67, 69, 68, 70, 73};
  const double rounding = 5e-7;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<double>& r = rows[i];
    ASSERT_EQ(r.size(), 88u);
    auto s = [&](int state) { return r[state - 1]; };  // states 1..83 in state order
    double bound = 0;
    for (int k : cHolding) bound += s(k);
    // What is free is the total Ct less the amount held in the 27 states listed above.
    const double C = Ct - bound;
    const double G = s(1), g1 = 1 - G;
    if (std::fmod(t[i] + 1e-4, 12.0) > 2e-4) {  // away from a light switch
      EXPECT_NEAR(r[83], trPo * g1 * g1 * g1 * g1 * g1 + lightAt(i == 0 ? 0 : t[i]), 5 * trPo * rounding + 1e-6)
          << t[i];
    }
    // The free amount C is computed from 27 printed states, each off by up to 5e-7, so its error
    // can reach 27 * 5e-7 and is multiplied by ac * s(17). The rounding of s(17) is multiplied by
    // |C| in turn. The 27 is the length of cHolding and has to change with it.
    EXPECT_NEAR(r[84], ac * s(17) * C - dc * s(19), ac * (std::abs(C) + 27 * s(17)) * rounding + dc * rounding + 1e-6)
        << t[i];
    EXPECT_NEAR(r[85], ar * s(23) * s(45) - dr * s(27), ar * (s(23) + s(45)) * rounding + dr * rounding + 1e-6)
        << t[i];
    EXPECT_NEAR(r[86], ac * Nf * s(49) * s(73) - dc * s(47),
                ac * Nf * (s(49) + s(73)) * rounding + dc * rounding + 1e-6)
        << t[i];
    EXPECT_NEAR(r[87], tmc * s(74), tmc * rounding + 1e-6) << t[i];
  }
}

TEST(Run, EveryRowIsTheTrajectoryAtItsOwnTime) {
  // With Refine 4, three rows in four are interpolated points. Each row must hold the state at
  // its own time: compared here with an independent tight integration to each recorded time.
  RunDir d;
  d.withExample();
  // Both inputs are read before the run consumes them; the initial state is also where the
  // comparison starts.
  const std::vector<double> p = numbersOf(d.read("Params.txt"));
  const std::vector<double> y0 = numbersOf(d.read("States.txt"));
  ASSERT_EQ(d.run({"kelvor_03", "30"}).exitCode, 0) << d.read("ReturnMsg.txt");
  const std::vector<double> t = numbersOf(d.read("Time.txt"));
  const auto rows = rowsOf(d.read("Data.txt"));
  ASSERT_EQ(rows.size(), t.size());

  const odesuite::RateFn f = [&](double time, const odesuite::Vector& y, odesuite::Vector& dydt) {
    kelvor::model::rates(y.data(), p.data(), lightAt(time), dydt.data());
  };
  odesuite::Options tight;
  tight.relTol = 1e-10;
  tight.absTol = 1e-13;
  tight.maxStep = 0.5;
  tight.keep = odesuite::Keep::LastPoint;
  odesuite::Vector y = Eigen::Map<const odesuite::Vector>(y0.data(), 83);
  double worst = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Each stretch continues from the tight result of the one before, never from a recorded row,
    // so an error in a row cannot carry over into the reference and hide itself.
    y = odesuite::ode45(f, {t[i - 1], t[i]}, y, tight).y.back();
    // The difference is relative for values above 1 and absolute below: 0.01 on a value of 200
    // counts as 5e-5, and 5e-5 on a value of 0.001 counts the same. Dividing by a state near zero
    // would turn mere print rounding into a large error.
    for (int k = 0; k < 83; ++k) worst = std::max(worst, std::abs(rows[i][k] - y[k]) / std::max(1.0, std::abs(y[k])));
  }
  EXPECT_LT(worst, 1e-4);
}
