// The table files of a run written while the solver runs: a writer thread formats and writes
// the recorded rows a write piece at a time as soon as they are settled in the recording tables
// (Table::settledRows), so that formatting and the disk work beside the integration instead of
// after it. The writer also makes each table's next block ready, its pages touched, so that the
// integration does not wait for the kernel to clear them. The files come out byte for byte as
// writeOutputFiles writes them, and they are flushed and renamed into place, in the same order,
// only when the run has ended well; until then they exist only under temporary names.
//
// Whatever goes wrong on the way (a write that fails, a thread that cannot be started, an ubound
// that leaves out rows already written) makes finish() drop the streamed files and write them all
// again with writeOutputFiles, so a failure ends the run as it would without streaming: the same
// file named with the same reason, the files before it written.
#pragma once

#include "context/context.hpp"
#include "output/output_files.hpp"
#include "output/replacement_file.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvor {

class StreamedOutputFiles {
 public:
  // Streams the table files of `ctx` (tableFilesOf) into `directory` ("" for the working
  // directory) from the rows recorded from now on; the recording tables must have been created.
  // Nothing is started until a table's first block has its full size and a write piece of rows,
  // so a short run writes as before.
  explicit StreamedOutputFiles(Context& ctx, std::string directory = "");
  // A stream not finished (a failure, the run unwinding) writes no more and removes its files.
  ~StreamedOutputFiles();
  StreamedOutputFiles(const StreamedOutputFiles&) = delete;
  StreamedOutputFiles& operator=(const StreamedOutputFiles&) = delete;

  // Writes the rest of the first `ubound` rows and every other output, as writeOutputFiles(ctx,
  // ubound, directory) does, with its failures.
  void finish(std::size_t ubound);

 private:
  // Rows of one file, contiguous in memory, for the writer thread.
  struct Piece {
    std::size_t file;
    const double* values;
    std::size_t rows;
  };
  struct Stream {
    TableFile source{};
    std::unique_ptr<ReplacementFile> file;
    Table* table = nullptr;       // source.table, to append to
    std::size_t pieceRows = 0;    // rows of a write piece
    std::size_t handedRows = 0;   // rows handed to the writer
    TableBlock spare;             // a full-size block, its pages touched by the writer
    bool spareWanted = false;     // the writer is to make one
  };

  void handOnSettledRows();
  TableBlock takeSpare(std::size_t file, std::size_t values);
  bool anySpareWanted() const;
  bool makeWantedSpare(std::unique_lock<std::mutex>& lock);
  void stopTakingSpares();
  void handOn(std::size_t file, std::size_t last);
  bool start();
  void writePieces();
  bool writePiece(const Piece& piece, OutputBuffer& buffer);
  void stopWriter(bool abandon);
  bool streamedTooMuch(std::size_t ubound) const;

  Context& ctx_;
  std::string directory_;
  std::vector<Stream> streams_;
  bool started_ = false;
  bool unusable_ = false;  // the files could not be made or the writer not started

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Piece> pieces_;
  bool stopping_ = false;   // the writer ends when the queue is empty
  bool abandoned_ = false;  // the writer skips what is left
  bool failed_ = false;     // a write failed; what follows is skipped
  std::thread writer_;
};

}  // namespace kelvor
