// kelvor._core: the program's runs in-process. A run is filled from the texts of its input
// files and solved by the program's own driver; its tables come back as NumPy arrays, or as the
// texts of the files the program would have written. Runs go through an Ensemble, whose worker
// threads solve with the GIL released.
#include "app/ensemble.hpp"
#include "output/format.hpp"
#include "output/output_files.hpp"
#include "output/return_msg.hpp"
#include "model_module.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace py = pybind11;
using kelvor::EnsembleMember;

namespace {

// Python's signal handlers run only while it holds the GIL: a wait looks up from its C++ work
// this often, so that Ctrl-C is felt at once.
constexpr std::chrono::milliseconds kSignalCheck{20};

// Which part of a table to copy out: every row or only the last, every column or those listed.
struct TablePart {
  bool lastOnly = false;
  std::optional<std::vector<std::size_t>> columns;
};

// The first `rows` rows of a recording table (or the part asked of them) as a (rows, cols) array.
py::array_t<double> tableArray(const kelvor::Table& table, std::size_t rows, const TablePart& part = {}) {
  rows = std::min(rows, table.rows());
  const std::size_t first = part.lastOnly && rows > 0 ? rows - 1 : 0;
  std::vector<std::size_t> columns = part.columns.value_or(std::vector<std::size_t>());
  if (!part.columns)
    for (std::size_t c = 0; c < table.cols(); ++c) columns.push_back(c);
  for (std::size_t c : columns)
    if (c >= table.cols()) throw py::index_error("column " + std::to_string(c) + " of " + std::to_string(table.cols()));
  py::array_t<double> out({static_cast<py::ssize_t>(rows - first), static_cast<py::ssize_t>(columns.size())});
  double* at = out.mutable_data();
  for (std::size_t r = first; r < rows; ++r) {
    const double* row = table.row(r);
    for (std::size_t c : columns) *at++ = row[c];
  }
  return out;
}

const kelvor::FinishedRun& finishedRun(const EnsembleMember& m) {
  if (!m.run) throw std::runtime_error("the run failed and has no tables: " + m.error);
  return *m.run;
}

py::object tableOf(const EnsembleMember& m, const std::string& which, bool lastOnly,
                   std::optional<std::vector<std::size_t>> columns) {
  const kelvor::FinishedRun& run = finishedRun(m);
  const kelvor::Context& ctx = *run.ctx;
  const TablePart rowsOnly{lastOnly, std::nullopt};
  if (which == "time") return tableArray(ctx.TIME_POINTS, run.rows, rowsOnly);
  if (which == "data") return tableArray(ctx.RESULTS, run.rows, TablePart{lastOnly, std::move(columns)});
  if (which == "light")
    return ctx.HAS_LD > 0 ? py::object(tableArray(ctx.LD_CYCLE, run.rows, rowsOnly)) : py::none();
  if (which == "temperature")
    return ctx.HAS_TEMP > 0 ? py::object(tableArray(ctx.TEMP_CYCLE, run.rows, rowsOnly)) : py::none();
  if (which == "params")
    return ctx.PETURBED_PARAMS.empty() ? py::none() : py::object(tableArray(ctx.PARAMETERS, run.rows, rowsOnly));
  throw py::value_error("no table " + which + ": time, data, light, temperature or params");
}

py::dict textsOf(const EnsembleMember& m) {
  const kelvor::FinishedRun& run = finishedRun(m);
  py::dict texts;
  for (const kelvor::OutputFileText& file : kelvor::outputFileTexts(*run.ctx, run.rows))
    texts[py::str(file.name)] = py::bytes(file.text);
  return texts;
}

// The files the program would leave: its outputs and, for the search, the return message.
void writeFiles(const EnsembleMember& m, const std::string& directory) {
  const kelvor::FinishedRun& run = finishedRun(m);
  py::gil_scoped_release release;
  kelvor::writeOutputFiles(*run.ctx, run.rows, directory);
  if (run.message) kelvor::writeReturnMsg(directory, *run.message);
}

std::map<std::string, std::string> textsFrom(const py::dict& texts) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : texts) {
    // bytes as they are; str as UTF-8, as Python writes a text file
    out.emplace(py::cast<std::string>(name), py::cast<std::string>(text));
  }
  return out;
}

// Waits for the next finished run, looking at Python's signals between slices of waiting: a
// KeyboardInterrupt raised there leaves the ensemble to its caller, who stops it.
py::object nextMember(kelvor::Ensemble& ensemble) {
  for (;;) {
    std::optional<EnsembleMember> member;
    {
      py::gil_scoped_release release;
      member = ensemble.next(kSignalCheck);
    }
    if (member) return py::cast(std::move(*member));
    if (ensemble.drained()) return py::none();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// The program's "%f" text of a table: rows of tab-ended values (separator '\t') or one value a
// line ('\n'). For a seed trajectory made from arrays.
py::bytes formatTable(const py::array_t<double, py::array::c_style | py::array::forcecast>& values, char separator) {
  if (values.ndim() > 2) throw py::value_error("a table has one or two dimensions");
  const std::size_t rows = values.ndim() == 0 ? 1 : static_cast<std::size_t>(values.shape(0));
  const std::size_t cols = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(1)) : 1;
  kelvor::OutputBuffer buffer;
  buffer.appendPackedRows(values.data(), rows, cols, separator);
  return py::bytes(buffer.data(), buffer.size());
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The kelvor_03 program's runs in-process (the same driver, no files).";

  py::class_<EnsembleMember>(m, "Member", "One finished run of an Ensemble: its tables, or its failure.")
      .def_readonly("index", &EnsembleMember::index)
      .def_readonly("stopped", &EnsembleMember::stopped)
      .def_readonly("unconsumed", &EnsembleMember::unconsumed,
                    "The inputs the run did not read, whose files the program leaves in place.")
      .def_property_readonly("ok", [](const EnsembleMember& x) { return x.run.has_value(); })
      .def_property_readonly("error", [](const EnsembleMember& x) { return x.run ? std::optional<std::string>() : x.error; })
      .def_property_readonly("message",
                             [](const EnsembleMember& x) {
                               return x.run ? x.run->message : std::optional<std::string>();
                             })
      .def_property_readonly("codes", [](const EnsembleMember& x) { return finishedRun(x).ctx->OPREQUIRED; })
      .def_property_readonly("param_numbers",
                             [](const EnsembleMember& x) { return finishedRun(x).ctx->PETURBED_PARAMS; })
      .def_property_readonly("vern_lines", [](const EnsembleMember& x) { return finishedRun(x).ctx->VERN_VALS; })
      .def("table", &tableOf, py::arg("which"), py::arg("last_only") = false, py::arg("columns") = py::none(),
           "A recorded table as an array of (rows, columns): time, data, light, temperature or params "
           "(None when the run has none); only its last row, or only the listed columns of data.")
      .def("texts", &textsOf, "The output files' texts as the program writes them, by file name.")
      .def("write", &writeFiles, py::arg("directory"), "Writes the output files as the program does.")
      .def("release", [](EnsembleMember& x) { x.run.reset(); }, "Drops the tables.");

  py::class_<kelvor::Ensemble>(m, "Ensemble", "Runs on a pool of threads, taken in the order they finish.")
      .def(py::init<unsigned>(), py::arg("threads"))
      .def(
          "add",
          [](kelvor::Ensemble& e, const py::dict& texts, const std::string& model, const std::string& tmax) {
            return e.add(kelvor::RunRequest{textsFrom(texts), model, tmax});
          },
          py::arg("texts"), py::arg("model"), py::arg("tmax"))
      .def("close", &kelvor::Ensemble::close)
      .def("next", &nextMember, "The next finished run (None once every run added has been taken).")
      .def(
          "stop", [](kelvor::Ensemble& e, int sig) { e.stop(sig); }, py::arg("signal") = SIGINT)
      .def("join", &kelvor::Ensemble::join, py::call_guard<py::gil_scoped_release>());

  m.def("format_table", &formatTable, py::arg("values"), py::arg("separator"));
  m.def("stop_message", &kelvor::stopMessageText, py::arg("signal"));
  kelvor::pymodule::addModelFunctions(m);
  kelvor::pymodule::addVariational(m);
}
