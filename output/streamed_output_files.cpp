#include "output/streamed_output_files.hpp"

#include "context/failure.hpp"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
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
  for (const TableFile& f : tableFilesOf(ctx_)) {
    Stream s;
    s.source = f;
    s.table = const_cast<Table*>(f.table);  // a table of ctx_, which is ours to change
    s.pieceRows = rowsPerWritePiece(f.table->cols());
    streams_.push_back(std::move(s));
  }
  ctx_.recording.rowRecorded = [this] { handOnSettledRows(); };
}

StreamedOutputFiles::~StreamedOutputFiles() {
  stopTakingSpares();
  stopWriter(true);
}

// The tables take their blocks as usual from now on, and no row is handed on any more.
void StreamedOutputFiles::stopTakingSpares() {
  ctx_.recording.rowRecorded = nullptr;
  for (Stream& s : streams_) s.table->setBlockSource(nullptr);
}

// A table's next block: the spare the writer made when it is there and of the size asked for,
// else none (the table allocates one). Either way the writer is asked for the next.
TableBlock StreamedOutputFiles::takeSpare(std::size_t file, std::size_t values) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stream& s = streams_[file];
  TableBlock block;
  if (s.spare && values == s.table->fullBlockValues()) block = std::move(s.spare);
  s.spareWanted = true;
  wake_.notify_one();
  return block;
}

bool StreamedOutputFiles::anySpareWanted() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.spareWanted; });
}

// Makes one wanted spare block, with `lock` released meanwhile; false when none is wanted.
bool StreamedOutputFiles::makeWantedSpare(std::unique_lock<std::mutex>& lock) {
  for (Stream& s : streams_) {
    if (!s.spareWanted || s.spare) {
      s.spareWanted = false;
      continue;
    }
    s.spareWanted = false;
    const std::size_t values = s.table->fullBlockValues();
    lock.unlock();
    TableBlock block;
    try {
      block = allocateTableBlock(values);
      // One touch per small page: the kernel clears each page (or huge page) here.
      constexpr std::size_t kValuesPerPage = 4096 / sizeof(double);
      for (std::size_t v = 0; v < values; v += kValuesPerPage) block[v] = 0;
    } catch (const std::bad_alloc&) {  // no spare: the table allocates its own
    }
    lock.lock();
    s.spare = std::move(block);
    return true;
  }
  return false;
}

// Hands on the settled rows of each table once they fill a write piece, so that the writer
// keeps pace with the recording and little is left for the end.
void StreamedOutputFiles::handOnSettledRows() {
  for (std::size_t k = 0; k < streams_.size(); ++k) {
    Stream& s = streams_[k];
    const std::size_t settled = s.source.table->settledRows();
    if (settled >= s.handedRows + s.pieceRows) handOn(k, settled);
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
    for (Stream& s : streams_) s.spareWanted = true;  // before the writer starts, which reads it
    writer_ = threadWithoutSignals([this] { writePieces(); });
    for (std::size_t k = 0; k < streams_.size(); ++k)
      streams_[k].table->setBlockSource([this, k](std::size_t values) { return takeSpare(k, values); });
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
    wake_.wait(lock, [this] { return stopping_ || !pieces_.empty() || anySpareWanted(); });
    if (!stopping_ && makeWantedSpare(lock)) continue;
    if (pieces_.empty()) {
      if (stopping_) return;
      continue;
    }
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
  try {
    for (std::size_t first = 0; first < piece.rows; first += s.pieceRows) {
      buffer.appendPackedRows(piece.values + first * cols, std::min(s.pieceRows, piece.rows - first), cols,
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
  stopTakingSpares();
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
