// The seed values of the limit-cycle search: consecutive groups of m numbers of a Data.txt text,
// m taken from the first byte (0 to 100, so no codes at all is tried too).
#include "context/failure.hpp"
#include "fuzz/fuzz_file.hpp"
#include "solve/limit_cycle_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  if (size == 0) return 0;
  const std::size_t m = data[0] % 101;
  const std::string_view text = asText(data + 1, size - 1);
  try {
    const Eigen::MatrixXd y = kelvor::seedRows(text, m, "Data.txt");
    require(static_cast<std::size_t>(y.cols()) <= m, "a row holds at most m values");
    require(y.rows() <= 1 || static_cast<std::size_t>(y.cols()) == m, "several rows are full rows");
    require(static_cast<std::size_t>(y.size()) <= text.size(), "no more values than bytes");
  } catch (const kelvor::Failure& f) {
    require(std::string_view(f.what()).find("\"Data.txt\"") != std::string_view::npos, "the failure names the file");
  }
  return 0;
}
