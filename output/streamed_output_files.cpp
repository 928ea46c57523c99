#include "output/streamed_output_files.hpp"

#include "context/failure.hpp"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

namespace kelvor {
namespace {

// Starts `body` on a thread that takes no signal: the stop signals stay with the main thread,
// whose handler may then rely on the record of temporary files being changed only where it has
// blocked them.
std::thread threadWithoutSignals(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread thread(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

}  // namespace

StreamedOutputFiles::StreamedOutputFiles(Context& ctx, std::string directory)
    : ctx_(ctx), directory_(std::move(directory)) {
  for (const TableFile& f : tableFilesOf(ctx_)) streams_.push_back({f, nullptr, 0});
  ctx_.recording.rowRecorded = [this] { handOnSettledRows(); };
}

StreamedOutputFiles::~StreamedOutputFiles() {
  ctx_.recording.rowRecorded = nullptr;
  stopWriter(true);
}

void StreamedOutputFiles::handOnSettledRows() {
  for (std::size_t k = 0; k < streams_.size(); ++k) {
    const std::size_t settled = streams_[k].source.table->settledRows();
    if (settled > streams_[k].handedRows) handOn(k, settled);
  }
}

// Hands the rows from the stream's handed ones to `last` to the writer, a piece per block.
void StreamedOutputFiles::handOn(std::size_t file, std::size_t last) {
  Stream& s = streams_[file];
  if (!started_ && !start()) unusable_ = true;
  if (unusable_) {
    s.handedRows = last;
    return;
  }
  const Table& table = *s.source.table;
  std::lock_guard<std::mutex> lock(mutex_);
  while (s.handedRows < last) {
    const std::size_t rows = std::min(last - s.handedRows, table.contiguousRowsFrom(s.handedRows));
    pieces_.push_back({file, table.row(s.handedRows), rows});
    s.handedRows += rows;
  }
  wake_.notify_one();
}

// Makes the temporary files and starts the writer; false when either cannot be done.
bool StreamedOutputFiles::start() {
  started_ = true;
  try {
    for (Stream& s : streams_) s.file = std::make_unique<ReplacementFile>(pathIn(directory_, s.source.name));
    writer_ = threadWithoutSignals([this] { writePieces(); });
    return true;
  } catch (const std::exception&) {
    for (Stream& s : streams_) s.file.reset();
    return false;
  }
}

void StreamedOutputFiles::writePieces() {
  OutputBuffer buffer;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pieces_.empty(); });
    if (pieces_.empty()) return;
    const Piece piece = pieces_.front();
    pieces_.pop_front();
    if (abandoned_ || failed_) continue;
    lock.unlock();
    const bool written = writePiece(piece, buffer);
    lock.lock();
    if (!written) failed_ = true;
  }
}

bool StreamedOutputFiles::writePiece(const Piece& piece, OutputBuffer& buffer) {
  const Stream& s = streams_[piece.file];
  const std::size_t cols = s.source.table->cols();
  const std::size_t rowsPerPiece = rowsPerWritePiece(cols);
  try {
    for (std::size_t first = 0; first < piece.rows; first += rowsPerPiece) {
      buffer.appendPackedRows(piece.values + first * cols, std::min(rowsPerPiece, piece.rows - first), cols,
                              s.source.separator);
      s.file->drain(buffer);
    }
    return true;
  } catch (const std::exception&) {  // a failed write, or no memory for the text
    buffer.clear();
    return false;
  }
}

// Ends the writer once it has written what it holds, or, when `abandon`, without writing more.
void StreamedOutputFiles::stopWriter(bool abandon) {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    abandoned_ = abandoned_ || abandon;
  }
  wake_.notify_one();
  writer_.join();
}

// Whether rows past the first `ubound` were already handed on: the files then hold rows they must not.
bool StreamedOutputFiles::streamedTooMuch(std::size_t ubound) const {
  for (const Stream& s : streams_)
    if (s.handedRows > std::min(s.source.table->rows(), ubound)) return true;
  return false;
}

void StreamedOutputFiles::finish(std::size_t ubound) {
  ctx_.recording.rowRecorded = nullptr;
  if (started_ && !unusable_ && !streamedTooMuch(ubound)) {
    for (std::size_t k = 0; k < streams_.size(); ++k)
      handOn(k, std::min(streams_[k].source.table->rows(), ubound));
    stopWriter(false);
    if (!failed_) {
      for (Stream& s : streams_) s.file->commit();
      writeFilesAfterTables(ctx_, ubound, directory_);
      return;
    }
  }
  // Not streamed, or not to be trusted: every file from the tables, the usual way.
  stopWriter(true);
  for (Stream& s : streams_) s.file.reset();
  writeOutputFiles(ctx_, ubound, directory_);
}

}  // namespace kelvor
