/*
 * Decodes a JPEG from a file descriptor row by row, with State's static functions serving as
 * libjpeg's callbacks. The constructor sets libjpeg up, reads the headers and collects
 * orientation, profile and layout; Start then fixes the scale, and NextRow yields rows for as long
 * as the caller wants them. The callbacks find their State through client_data and leave the error
 * text in message, which Guard turns into an ImagingError.
 */
#include "platform/imaging/jpeg_decoder.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <jerror.h>
#include <jpeglib.h>
#include <unistd.h>

#include "platform/imaging/exif_orientation.h"
#include "platform/platform_services.h"

namespace pandrel::platform::imaging {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxProgressiveScans = 500;  // more is a denial-of-service file, not a photo

}  // namespace

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the
// setjmp in Guard, which throws. Only libjpeg's C frames lie between them.
struct JpegDecoder::State {
  // cinfo keeps pointers to errors, source, progress and the State itself, so a State must not
  // move; the decoder holds it on the heap.
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  int fd = -1;
  std::stop_token stop;
  uint8_t buffer[kReadChunk] = {};
  std::vector<uint8_t> icc;
  int orientation = 1;
  PixelLayout layout = PixelLayout::kRgb;
  std::vector<uint8_t> row;
  // Set once jpeg_create_decompress has succeeded, so the destructor never passes libjpeg a struct
  // that was not set up.
  bool created = false;

  // Also when the constructor throws after jpeg_create_decompress: its pools are freed here.
  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }

  // Arms jump for the length of one call: a callback may jump only while that call is running.
  // Since longjmp runs no destructors, the callable must not own objects that need them.
  template <typename F>
  auto Guard(F call) {
    if (setjmp(jump) != 0) throw ImagingError(message);
    return call();
  }

  static State& Of(j_common_ptr c) { return *static_cast<State*>(c->client_data); }

  static void Fail(j_common_ptr c) {
    State& s = Of(c);
    c->err->format_message(c, s.message);
    std::longjmp(s.jump, 1);
  }
  // Warnings leave a whole picture, except those for missing data.
  static void Warn(j_common_ptr c, int level) {
    if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER))
      Fail(c);
  }
  static void FailIfStopped(j_common_ptr c) {
    if (!Of(c).stop.stop_requested()) return;
    std::snprintf(Of(c).message, sizeof Of(c).message, "The conversion was stopped");
    std::longjmp(Of(c).jump, 1);
  }
  // Called for every row of every scan as libjpeg reads them, and between scans.
  static void Progress(j_common_ptr c) {
    // Start may spend long inside libjpeg without returning a row, so the stop request is looked
    // at here as well as in FillInput.
    FailIfStopped(c);
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->progressive_mode && d->input_scan_number > kMaxProgressiveScans) {
      std::snprintf(Of(c).message, sizeof Of(c).message,
                    "Progressive JPEG image has more than %d scans", kMaxProgressiveScans);
      std::longjmp(Of(c).jump, 1);
    }
  }

  static void InitSource(j_decompress_ptr) {}
  static boolean FillInput(j_decompress_ptr d) {
    State& s = Of(reinterpret_cast<j_common_ptr>(d));
    FailIfStopped(reinterpret_cast<j_common_ptr>(d));
    ssize_t n;
    // A signal can interrupt read before it delivers anything; that is not an error, so the read
    // is repeated.
    do {
      n = read(s.fd, s.buffer, sizeof s.buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) ERREXIT(d, JERR_FILE_READ);
      // The end came early: hand on an end marker and let the warning fail the decoding.
      WARNMS(d, JWRN_JPEG_EOF);
      s.buffer[0] = 0xFF;
      s.buffer[1] = JPEG_EOI;
      n = 2;
    }
    d->src->next_input_byte = s.buffer;
    d->src->bytes_in_buffer = static_cast<size_t>(n);
    return TRUE;
  }
  static void SkipInput(j_decompress_ptr d, long count) {
    // Skips may reach past the buffer. With 40,000 bytes buffered, a skip of 100,000 uses them up,
    // refills, and moves 60,000 into the new chunk. The loop ends because FillInput either
    // supplies bytes or jumps out.
    while (count > 0) {
      if (count <= static_cast<long>(d->src->bytes_in_buffer)) {
        d->src->next_input_byte += count;
        d->src->bytes_in_buffer -= static_cast<size_t>(count);
        return;
      }
      count -= static_cast<long>(d->src->bytes_in_buffer);
      FillInput(d);
    }
  }
  static void TermSource(j_decompress_ptr) {}
};

// Rounds up: 4001 at 1/8 gives (4001 + 7) / 8 = 501.
uint32_t JpegScaledSize(uint32_t size, uint32_t denominator) {
  return (size + denominator - 1) / denominator;
}

uint32_t JpegScaleDenominator(uint32_t width, uint32_t height, uint32_t minWidth,
                              uint32_t minHeight) {
  // Tries the strongest reduction first. For 1000 x 750 wanted at 240 x 180, 1/8 gives 125 x 94,
  // too small, and 1/4 gives 250 x 188, so 4 is returned. A picture smaller than the wanted size
  // gets 1 and is left for the caller to enlarge.
  for (uint32_t d : {8u, 4u, 2u}) {
    if (JpegScaledSize(width, d) >= minWidth && JpegScaledSize(height, d) >= minHeight) return d;
  }
  return 1;
}

JpegDecoder::JpegDecoder(int fd, uint64_t memoryLimit, std::stop_token stop)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  s.stop = std::move(stop);
  s.cinfo.err = jpeg_std_error(&s.errors);
  s.errors.error_exit = State::Fail;
  s.errors.emit_message = State::Warn;
  // The error handler and client_data come before jpeg_create_decompress, which can already fail
  // and keeps both. It clears the rest of the struct, so the memory limit, source and progress
  // monitor are set after it.
  s.cinfo.client_data = &s;
  s.Guard([&] { jpeg_create_decompress(&s.cinfo); });
  s.created = true;
  s.cinfo.mem->max_memory_to_use = static_cast<long>(memoryLimit);
  // Starts with no bytes buffered, so libjpeg's first need for input calls FillInput.
  s.source = {nullptr,           0,
              State::InitSource, State::FillInput,
              State::SkipInput,  jpeg_resync_to_restart,
              State::TermSource};
  s.cinfo.src = &s.source;
  s.progress.progress_monitor = State::Progress;
  s.cinfo.progress = &s.progress;
  s.Guard([&] {
    // Markers are kept only if asked for before jpeg_read_header: APP1 carries EXIF and APP2 the
    // ICC profile. 0xFFFF keeps them at full length.
    jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&s.cinfo, TRUE);
  });
  // A file can hold several APP1 markers, XMP among them, so the search goes on until one gives an
  // orientation other than 1.
  for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && s.orientation == 1)
      s.orientation = ExifOrientation({m->data, m->data_length});
  }
  JOCTET* icc = nullptr;
  unsigned int iccSize = 0;
  // libjpeg joins a profile split over several markers into one malloc'd block, which is copied
  // and then released with free.
  if (s.Guard([&] { return jpeg_read_icc_profile(&s.cinfo, &icc, &iccSize); }) && icc) {
    s.icc.assign(icc, icc + iccSize);
    std::free(icc);
  }
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both stay CMYK for the colour
  // conversion that follows.
  switch (s.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      s.layout = PixelLayout::kGray;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      s.layout = PixelLayout::kCmyk;
      break;
    default:
      s.layout = PixelLayout::kRgb;
      break;
  }
}

JpegDecoder::~JpegDecoder() = default;

uint32_t JpegDecoder::width() const { return state_->cinfo.image_width; }
uint32_t JpegDecoder::height() const { return state_->cinfo.image_height; }
int JpegDecoder::orientation() const { return state_->orientation; }
const std::vector<uint8_t>& JpegDecoder::iccProfile() const { return state_->icc; }
bool JpegDecoder::invertedCmyk() const { return state_->cinfo.saw_Adobe_marker; }
PixelLayout JpegDecoder::layout() const { return state_->layout; }

// Coefficients are stored in whole sampling units, so block counts are rounded up to the sampling
// factors. For a progressive 4000 x 3000 file with halved chroma, luma takes 500 x 376 blocks (375
// rounded up to 2) and each chroma plane 250 x 188; at 128 bytes a block that is 36,096,000 bytes.
// Single-scan files are decoded as they stream and count as 0.
uint64_t JpegDecoder::bufferBytes() const {
  jpeg_decompress_struct& c = state_->cinfo;
  if (!c.progressive_mode && !jpeg_has_multiple_scans(&c)) return 0;
  uint64_t bytes = 0;
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& comp = c.comp_info[i];
    const uint64_t across =
        (comp.width_in_blocks + comp.h_samp_factor - 1) / comp.h_samp_factor * comp.h_samp_factor;
    const uint64_t down =
        (comp.height_in_blocks + comp.v_samp_factor - 1) / comp.v_samp_factor * comp.v_samp_factor;
    bytes += across * down * sizeof(JBLOCK);
  }
  return bytes;
}

void JpegDecoder::Start(uint32_t denominator) {
  State& s = *state_;
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = denominator;
  s.cinfo.out_color_space = s.layout == PixelLayout::kGray   ? JCS_GRAYSCALE
                            : s.layout == PixelLayout::kCmyk ? JCS_CMYK
                                                             : JCS_RGB;
  s.Guard([&] { jpeg_start_decompress(&s.cinfo); });
  // The output size is taken after jpeg_start_decompress, which works it out from the scale.
  s.row.resize(size_t{s.cinfo.output_width} * static_cast<size_t>(s.cinfo.output_components));
}

uint32_t JpegDecoder::outputWidth() const { return state_->cinfo.output_width; }
uint32_t JpegDecoder::outputHeight() const { return state_->cinfo.output_height; }

// Call after Start and at most outputHeight() times. Each call overwrites the same buffer, so the
// returned row lasts until the next one.
const uint8_t* JpegDecoder::NextRow() {
  State& s = *state_;
  JSAMPROW rows[1] = {s.row.data()};
  s.Guard([&] { jpeg_read_scanlines(&s.cinfo, rows, 1); });
  return s.row.data();
}

}  // namespace pandrel::platform::imaging
