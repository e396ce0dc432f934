#include "formats/pictures/png_deflate.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace morvane {
namespace {

// Blocks of 128 KB make files within 0.5 % of blocks of 512 KB, and keep
// what is in flight small: each worker has one block and two wait.
constexpr size_t block_target = size_t{1} << 17;  // filtered bytes a block, at least
constexpr size_t dictionary_size = 32768;         // deflate's window
// Eight deflate as fast as the PNG decoder inflates an input of the same
// size, and each one more costs a few hundred KB.
constexpr int max_workers = 8;
constexpr size_t chunk_target = size_t{1} << 18;  // bytes an IDAT chunk, at least (but the last)

// A block: the 32 KB of the stream before it, then its own filtered rows.
// Its buffers are made on the calling thread, as are the deflate streams,
// so that the workers allocate nothing.
struct Block {
  std::vector<uint8_t> buffer;
  size_t dictionary = 0, end = 0;  // its own bytes are [dictionary, end)
  std::vector<uint8_t> out;        // deflated: the first out_size bytes
  size_t out_size = 0;
  uLong adler = 0;  // of its own bytes
  bool first = false, last = false, done = false;
  std::exception_ptr error;

  const uint8_t *data() const { return buffer.data() + dictionary; }
  size_t size() const { return end - dictionary; }
};

class Stream {
 public:
  // window_bits 15: a zlib stream, header and all; -15: raw deflate.
  Stream(int level, int window_bits) {
    if (deflateInit2(&z_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Stream() { deflateEnd(&z_); }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  z_stream &get() { return z_; }

 private:
  z_stream z_{};
};

void deflate_block(Block &b, z_stream &z) {
  b.adler = adler32(adler32(0, nullptr, 0), b.data(), uInt(b.size()));
  if (b.dictionary && deflateSetDictionary(&z, b.buffer.data(), uInt(b.dictionary)) != Z_OK)
    throw std::runtime_error("PNG encoding: deflate refused its dictionary");
  z.next_in = const_cast<Bytef *>(b.data());
  z.avail_in = uInt(b.size());
  const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t made = 0;
  for (;;) {
    z.next_out = b.out.data() + made;
    z.avail_out = uInt(b.out.size() - made);
    const int rc = deflate(&z, flush);
    made = b.out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("PNG encoding: deflate failed");
    if (!b.last && z.avail_in == 0 && z.avail_out > 0) break;  // flushed to a byte boundary
    b.out.resize(b.out.size() * 2);  // past deflate's bound: never, but safe
  }
  b.out_size = made;
}

// The first block with the zlib stream, which writes the stream's header;
// the others with the thread's raw one.
void compress(Block &b, Stream &raw, Stream &zlib) {
  if (b.first) return deflate_block(b, zlib.get());
  deflateReset(&raw.get());
  deflate_block(b, raw.get());
}

// libpng reports an error by a jump to the setjmp of the call that is
// running; nothing here needs destroying on the way.
bool write_png_chunk(png_structp png, const char *type, const uint8_t *data, size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(type), data, size);
  return true;
}

}  // namespace

// The blocks in flight, in order: deflated on the workers (or on the
// calling thread where there are none) and handed on as they come due.
class PngImageData::Deflate {
 public:
  using Emit = std::function<void(const uint8_t *, size_t)>;
  Deflate(size_t row_bytes, int level, int threads, Emit emit)
      : capacity_(dictionary_size + block_target + row_bytes + 1), emit_(std::move(emit)), zlib_(level, 15) {
    out_capacity_ = deflateBound(&zlib_.get(), uLong(capacity_)) + 64;  // the bound and a sync flush's few bytes
    const int workers = threads > 1 ? std::min(threads, max_workers) : 0;
    for (int i = 0; i < std::max(workers, 1); i++) streams_.push_back(std::make_unique<Stream>(level, -15));
    try {
      for (int i = 0; i < workers; i++) workers_.emplace_back([this, s = streams_[size_t(i)].get()] { work(*s); });
    } catch (const std::system_error &) {
      // the threads there are, or none: then the calling thread deflates
    }
    window_ = workers_.size() + 2;
    current_ = fresh();
  }
  ~Deflate() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread &t : workers_) t.join();
  }

  Block &current() { return *current_; }

  // Hands the current block over and starts the next with its dictionary.
  void submit(bool last) {
    std::unique_ptr<Block> b = std::move(current_);
    b->first = !started_;
    b->last = last;
    started_ = true;
    if (!last) {
      current_ = fresh();
      const size_t n = std::min(dictionary_size, b->end);
      std::memcpy(current_->buffer.data(), b->buffer.data() + b->end - n, n);
      current_->dictionary = current_->end = n;
    }
    if (workers_.empty()) {
      compress(*b, *streams_[0], zlib_);
      emit(*b);
      spare_.push_back(std::move(b));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      todo_.push_back(b.get());
      flight_.push_back(std::move(b));
    }
    work_.notify_one();
    while (flight_.size() >= window_ || (last && !flight_.empty())) emit_front();
  }

 private:
  std::unique_ptr<Block> fresh() {
    std::unique_ptr<Block> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else {
      b = std::make_unique<Block>();
      b->buffer.resize(capacity_);
      b->out.resize(out_capacity_);
    }
    b->dictionary = b->end = 0;
    b->done = false;
    b->error = nullptr;
    return b;
  }

  void work(Stream &raw) {
    for (;;) {
      Block *b;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        b = todo_.front();
        todo_.pop_front();
      }
      try {
        compress(*b, raw, zlib_);
      } catch (...) {
        b->error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        b->done = true;
      }
      done_.notify_all();
    }
  }

  // Waits for the oldest block and hands its bytes on.
  void emit_front() {
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return flight_.front()->done; });
    }
    std::unique_ptr<Block> b = std::move(flight_.front());
    flight_.pop_front();
    emit(*b);
    spare_.push_back(std::move(b));
  }

  void emit(const Block &b) {
    if (b.error) std::rethrow_exception(b.error);
    adler_ = b.first ? b.adler : adler32_combine(adler_, b.adler, z_off_t(b.size()));
    emit_(b.out.data(), b.out_size);
    if (b.last && !b.first) {  // a block alone has zlib's own trailer
      const uint8_t trailer[4] = {uint8_t(adler_ >> 24), uint8_t(adler_ >> 16), uint8_t(adler_ >> 8), uint8_t(adler_)};
      emit_(trailer, 4);
    }
  }

  const size_t capacity_;
  size_t out_capacity_ = 0;
  Emit emit_;
  Stream zlib_;  // for the first block, on whichever thread takes it
  std::vector<std::unique_ptr<Stream>> streams_;  // a raw one for each worker, or for the calling thread
  size_t window_ = 2;                             // blocks in flight at most
  std::unique_ptr<Block> current_;
  bool started_ = false;
  uLong adler_ = 1;
  std::vector<std::unique_ptr<Block>> spare_;
  std::deque<std::unique_ptr<Block>> flight_;  // submitted, in order; the calling thread's alone
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Block *> todo_;  // of flight_, not yet taken by a worker
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The stream as IDAT chunks, gathered to a quarter of a megabyte each, and
// IEND, framed (length, type, CRC) by libpng.
class PngImageData::Chunks {
 public:
  explicit Chunks(ByteSink sink) : sink_(std::move(sink)) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
    if (!png_) throw std::bad_alloc();
    png_set_write_fn(png_, this, on_write, on_flush);
  }
  ~Chunks() { png_destroy_write_struct(&png_, nullptr); }
  Chunks(const Chunks &) = delete;
  Chunks &operator=(const Chunks &) = delete;

  void add(const uint8_t *bytes, size_t size) {
    if (pending_.empty() && size >= chunk_target) return chunk("IDAT", bytes, size);
    pending_.insert(pending_.end(), bytes, bytes + size);
    if (pending_.size() < chunk_target) return;
    chunk("IDAT", pending_.data(), pending_.size());
    pending_.clear();
  }
  void finish(const std::vector<PngChunk> &after) {
    if (!pending_.empty()) chunk("IDAT", pending_.data(), pending_.size());
    pending_.clear();
    for (const PngChunk &c : after) {
      const char type[5] = {c.type[0], c.type[1], c.type[2], c.type[3], 0};
      chunk(type, reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size());
    }
    chunk("IEND", nullptr, 0);
  }

 private:
  void chunk(const char *type, const uint8_t *bytes, size_t size) {
    const bool framed = write_png_chunk(png_, type, bytes, size);
    if (error_) std::rethrow_exception(error_);  // the output's own error
    if (!framed) throw std::runtime_error("PNG encoding: " + message_);
  }
  // A sink that throws is remembered; libpng, which cannot hear of it, writes on into nothing.
  static void on_write(png_structp png, png_bytep bytes, size_t size) {
    auto *self = static_cast<Chunks *>(png_get_io_ptr(png));
    if (self->error_) return;
    try {
      self->sink_(bytes, size);
    } catch (...) {
      self->error_ = std::current_exception();
    }
  }
  static void on_flush(png_structp) {}
  [[noreturn]] static void on_error(png_structp png, png_const_charp message) {
    static_cast<Chunks *>(png_get_error_ptr(png))->message_ = message;
    png_longjmp(png, 1);
  }
  static void on_warning(png_structp, png_const_charp) {}

  ByteSink sink_;
  png_structp png_ = nullptr;
  std::vector<uint8_t> pending_;
  std::exception_ptr error_;
  std::string message_;
};

PngImageData::PngImageData(size_t row_bytes, int32_t rows, int level, int threads, ByteSink sink)
    : raw_(row_bytes), prior_(row_bytes), rows_(rows), chunks_(std::make_unique<Chunks>(std::move(sink))) {
  Chunks &chunks = *chunks_;
  deflate_ = std::make_unique<Deflate>(row_bytes, level, threads,
                                       [&chunks](const uint8_t *b, size_t n) { chunks.add(b, n); });
}

PngImageData::~PngImageData() = default;

// UP on every row but the first, which has none above it: on photographs
// and flat pictures alike as good as the best of the five chosen per row,
// for a fraction of the time.
void PngImageData::add_row() {
  if (added_ == rows_) throw std::logic_error("PNG encoding: more rows than the picture has");
  Block &b = deflate_->current();
  uint8_t *out = b.buffer.data() + b.end;
  const size_t n = raw_.size();
  const uint8_t *in = raw_.data(), *above = prior_.data();
  if (added_ == 0) {
    out[0] = 0;  // None
    std::memcpy(out + 1, in, n);
  } else {
    out[0] = 2;  // Up
    for (size_t i = 0; i < n; i++) out[1 + i] = uint8_t(in[i] - above[i]);
  }
  b.end += n + 1;
  raw_.swap(prior_);
  const bool last = ++added_ == rows_;
  if (last || b.size() >= block_target) deflate_->submit(last);
}

void PngImageData::finish(const std::vector<PngChunk> &after) {
  if (added_ != rows_) throw std::logic_error("PNG encoding: the picture ended early");
  chunks_->finish(after);
}

}  // namespace morvane
