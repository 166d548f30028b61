/*
 * Reads a WebP file's size, alpha, animation flag, ICC profile and orientation on construction,
 * then decodes the picture on request into a tightly packed RGB or RGBA buffer. Decode relies on
 * the size and alpha found by the constructor to choose scaling and pixel layout. The file's bytes
 * are viewed, not copied, so they must outlive the object. Failures reported by libwebp leave as
 * ImagingError.
 */
#include "platform/imaging/webp_decoder.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/imaging/exif_orientation.h"
#include "platform/platform_services.h"

namespace pandrel::platform::imaging {
namespace {

// How much of the file is handed to the decoder between two looks at the stop token: some tens of
// milliseconds of decoding at most, and as fast in all as one call (smaller pieces cost 10 %).
constexpr size_t kDecodeChunk = 256 * 1024;

std::string StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "The WebP file is truncated";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "Not enough memory to decode the WebP picture";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "The WebP file uses a feature that is not supported";
    default:
      return "The WebP file is damaged";
  }
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct IDecoderDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

// Copies the first chunk of that name, since the iterator only points at memory it does not own;
// without such a chunk the result is empty.
std::vector<uint8_t> Chunk(WebPDemuxer* demux, const char* fourcc) {
  std::vector<uint8_t> bytes;
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &it))
    bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return bytes;
}

}  // namespace

WebpDecoder::WebpDecoder(std::span<const uint8_t> file) : file_(file) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features);
  if (status != VP8_STATUS_OK) throw ImagingError(StatusText(status));
  width_ = static_cast<uint32_t>(features.width);
  height_ = static_cast<uint32_t>(features.height);
  alpha_ = features.has_alpha != 0;
  animated_ = features.has_animation != 0;
  const WebPData data{file.data(), file.size()};
  // The demuxer wants the complete file, so a truncated one whose headers passed above fails here.
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
  if (!demux) throw ImagingError("The WebP file is damaged or truncated");
  const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  if (flags & ICCP_FLAG) icc_ = Chunk(demux.get(), "ICCP");
  if (flags & EXIF_FLAG) orientation_ = ExifOrientation(Chunk(demux.get(), "EXIF"));
}

std::vector<uint8_t> WebpDecoder::Decode(uint32_t width, uint32_t height,
                                         const std::stop_token& stop) const {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw ImagingError("libwebp does not match its headers");
  config.options.use_threads = 1;
  // At the stored size the scaler stays off and the pixels are not resampled.
  if (width != width_ || height != height_) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(width);
    config.options.scaled_height = static_cast<int>(height);
  }
  // Widening to size_t first avoids 32-bit overflow; 240 x 112 in RGB takes 240 * 112 * 3 = 80,640
  // bytes, with a stride of 720.
  std::vector<uint8_t> pixels(size_t{width} * height * ChannelCount(layout()));
  config.output.colorspace = alpha_ ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(size_t{width} * ChannelCount(layout()));
  config.output.u.RGBA.size = pixels.size();
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  {
    // The block destroys the decoder, which writes through config.output, before that buffer is
    // released below.
    const std::unique_ptr<WebPIDecoder, IDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) throw ImagingError(StatusText(VP8_STATUS_OUT_OF_MEMORY));
    for (size_t given = 0; status == VP8_STATUS_SUSPENDED && given < file_.size();) {
      if (stop.stop_requested()) throw ImagingError("The conversion was stopped");
      given = std::min(file_.size(), given + kDecodeChunk);
      // WebPIUpdate takes the data from its start each time, so given is a running total: a 600
      // KiB file goes in as 256, 512, then 600 KiB.
      status = WebPIUpdate(decoder.get(), file_.data(), given);
    }
  }
  WebPFreeDecBuffer(&config.output);
  // Still suspended with the whole file given: the file ends early.
  if (status == VP8_STATUS_SUSPENDED) status = VP8_STATUS_NOT_ENOUGH_DATA;
  if (status != VP8_STATUS_OK) throw ImagingError(StatusText(status));
  return pixels;
}

}  // namespace pandrel::platform::imaging
