/*
 * Tells five image formats apart by their first bytes, reads their sizes from the header and
 * decodes them to tightly packed RGBA rows. Reading a size and decoding are separate paths, so a
 * caller can turn an image down by its dimensions before any pixels are produced. Each decode path
 * compares the size with the allocation limit before it creates its output buffer, and library
 * failures come back as error text. Resizing and PNG encoding take the same RGBA layout. The state
 * kept between calls is an atomic count of decodes and the table of libswscale functions, filled
 * on the first resize.
 */
#include "platform/output_image.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>
#include <webp/decode.h>

extern "C" {
#include <libavutil/macros.h>
#include <libswscale/swscale.h>
}

namespace dovize::platform::output_image {

namespace {

std::atomic<std::uint64_t> g_decodes{0};

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Little-endian read; the caller must have checked that `at + 1` is inside the view. The step
// through unsigned char keeps bytes above 0x7F from sign-extending into the upper bits. Bytes 0x40
// 0x01 give 0x40 | 0x100 = 320.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
// Joined as unsigned and made signed only at the end, so FF FF FF FF reads as -1; BMP heights need
// the sign.
std::int32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(le16(b, at) | le16(b, at + 2) << 16);
}

// The product is taken in 64 bits, since 32 bits would wrap for large sides. A size exactly at the
// limit passes: 16384 x 8192 x 4 is 536870912 bytes, and one more row is refused.
Status check_allocation(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return err("image has no pixels");
  if (width * height * 4 > kDecoderAllocationLimit) return err("image exceeds the decoder allocation limit");
  return {};
}

Rgba blank(std::uint32_t w, std::uint32_t h) {
  Rgba out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  return out;
}

// ---- PNG ----------------------------------------------------------------------------
struct PngImage {
  // libpng's simplified API wants a zeroed struct with the version set before the first call. The
  // destructor releases the read state on each early return.
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

Result<Dimensions> png_dimensions(std::string_view bytes) {
  PngImage p;
  if (!png_image_begin_read_from_memory(&p.image, bytes.data(), bytes.size())) return err(p.image.message);
  return Dimensions{p.image.width, p.image.height};
}

Result<Rgba> png_decode(std::string_view bytes) {
  PngImage p;
  if (!png_image_begin_read_from_memory(&p.image, bytes.data(), bytes.size())) return err(p.image.message);
  DOVIZE_TRY(check_allocation(p.image.width, p.image.height));
  // The output format has to be set between begin and finish: begin fills in the file's own
  // format, and finish converts to the one found here. The row stride 0 passed below means packed
  // rows, which matches the buffer from blank().
  p.image.format = PNG_FORMAT_RGBA;
  Rgba out = blank(p.image.width, p.image.height);
  if (!png_image_finish_read(&p.image, nullptr, out.pixels.data(), 0, nullptr)) return err(p.image.message);
  return out;
}

// ---- JPEG ---------------------------------------------------------------------------
struct JpegError {
  // Must stay the first member: libjpeg only knows the jpeg_error_mgr pointer, and jpeg_fail casts
  // it back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted first, while the error
// details are still in `info`, then control jumps to the setjmp in jpeg_run.
void jpeg_fail(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Replaces the default handler, which prints to stderr. Warnings, such as the one for data that
// ends early, are dropped and the decode goes on; only fatal errors reach jpeg_fail.
void jpeg_quiet(j_common_ptr, int) {}

// Decodes the header (and with `pixels`, the whole image) of a JPEG. Only
// plain data lives across the jump points.
bool jpeg_run(std::string_view bytes, Dimensions& dims, std::vector<std::uint8_t>* pixels, char* message) {
  jpeg_decompress_struct info{};
  JpegError e{};
  info.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  e.mgr.emit_message = jpeg_quiet;
  // Set before jpeg_create_decompress so that a failure in any libjpeg call below lands here.
  // `message` must have room for JMSG_LENGTH_MAX characters.
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&info);
    std::strncpy(message, e.message, JMSG_LENGTH_MAX);
    return false;
  }
  jpeg_create_decompress(&info);
  // The memory manager exists only after jpeg_create_decompress, so the limit cannot be set
  // earlier.
  info.mem->max_memory_to_use = static_cast<long>(kDecoderAllocationLimit);
  jpeg_mem_src(&info, bytes_of(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  dims = Dimensions{info.image_width, info.image_height};
  if (pixels) {
    // jpeg_read_header picks a default output colour space, so the override comes after it and
    // before jpeg_start_decompress. JCS_EXT_RGBA is a libjpeg-turbo extension that writes 4 bytes
    // a pixel with opaque alpha.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    const std::size_t stride = static_cast<std::size_t>(info.output_width) * 4;
    // The caller sized the buffer from an earlier header pass. Rows are written straight into it,
    // so a different size must stop here rather than write past the end.
    if (pixels->size() != stride * info.output_height) {
      std::strncpy(message, "unexpected output size", JMSG_LENGTH_MAX);
      jpeg_destroy_decompress(&info);
      return false;
    }
    // libjpeg advances output_scanline itself as rows are delivered, which both moves the target
    // row and ends the loop.
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels->data() + stride * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return true;
}

Result<Dimensions> jpeg_dimensions(std::string_view bytes) {
  Dimensions d;
  char message[JMSG_LENGTH_MAX] = {};
  if (!jpeg_run(bytes, d, nullptr, message)) return err(message);
  return d;
}

// Runs over the data twice: the header pass gives the size to check and to allocate, then the
// second pass fills the buffer. The second set of dimensions is not used, as jpeg_run compares the
// output size itself.
Result<Rgba> jpeg_decode(std::string_view bytes) {
  DOVIZE_TRY_ASSIGN(const Dimensions d, jpeg_dimensions(bytes));
  DOVIZE_TRY(check_allocation(d.width, d.height));
  Rgba out = blank(d.width, d.height);
  Dimensions again;
  char message[JMSG_LENGTH_MAX] = {};
  if (!jpeg_run(bytes, again, &out.pixels, message)) return err(message);
  return out;
}

// ---- WebP ---------------------------------------------------------------------------
Result<Dimensions> webp_dimensions(std::string_view bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes_of(bytes), bytes.size(), &w, &h) || w <= 0 || h <= 0) return err("invalid WebP header");
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<Rgba> webp_decode(std::string_view bytes) {
  DOVIZE_TRY_ASSIGN(const Dimensions d, webp_dimensions(bytes));
  DOVIZE_TRY(check_allocation(d.width, d.height));
  Rgba out = blank(d.width, d.height);
  // Returns null on failure. The buffer size and the stride, 4 bytes a pixel, tell libwebp where
  // it may write.
  if (!WebPDecodeRGBAInto(bytes_of(bytes), bytes.size(), out.pixels.data(), out.pixels.size(),
                          static_cast<int>(d.width * 4)))
    return err("invalid WebP data");
  return out;
}

// ---- GIF and BMP through gdk-pixbuf -----------------------------------------------------
Result<Dimensions> gif_dimensions(std::string_view bytes) {
  // The 6-byte signature is followed by two 16-bit sides, which end at byte 10.
  if (bytes.size() < 10) return err("truncated GIF header");
  return Dimensions{le16(bytes, 6), le16(bytes, 8)};
}

Result<Dimensions> bmp_dimensions(std::string_view bytes) {
  if (bytes.size() < 26) return err("truncated BMP header");
  // The length of the info header, at offset 14, selects the layout: the 12-byte one has 16-bit
  // sides, the others are read as signed 32-bit sides ending at byte 26.
  const std::uint32_t header = static_cast<std::uint32_t>(le32(bytes, 14));
  if (header == 12) return Dimensions{le16(bytes, 18), le16(bytes, 20)};  // OS/2 core header
  const std::int32_t w = le32(bytes, 18);
  const std::int32_t h = le32(bytes, 22);
  // A negative height marks rows stored top to bottom, so -600 is reported as 600. INT32_MIN is
  // refused because its negation does not fit in 32 bits.
  if (w <= 0 || h == 0 || h == INT32_MIN) return err("invalid BMP dimensions");
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

// Owns the loader's reference. The pixbuf taken from the loader belongs to the loader, so it must
// not be used after this guard is gone.
struct LoaderGuard {
  GdkPixbufLoader* loader;
  ~LoaderGuard() { g_object_unref(loader); }
};

Result<Rgba> pixbuf_decode(const char* type, std::string_view bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string text = error ? error->message : "no image loader";
    g_clear_error(&error);
    return err(text);
  }
  LoaderGuard guard{loader};
  // The size is checked again once the loader knows it, before it allocates.
  bool too_large = false;
  // Emitted during the write below, once the header is parsed. The handler cannot return an error,
  // so it asks for a 1x1 picture and raises the flag, which is read after the loader has closed.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
                     if (!check_allocation(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)).ok()) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  const bool wrote = gdk_pixbuf_loader_write(loader, bytes_of(bytes), bytes.size(), &error);
  // A loader has to be closed before its last reference goes. After a failed write `error` is
  // already set, and GLib does not allow it to be set twice, so close gets null and the first
  // error's text is kept.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
  if (!wrote || !closed) {
    std::string text = error ? error->message : "image could not be decoded";
    g_clear_error(&error);
    return err(text);
  }
  if (too_large) return err("image exceeds the decoder allocation limit");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) return err("image could not be decoded");
  // Yields a new pixbuf with an alpha channel, which is ours to unref; FALSE means that no colour
  // is turned transparent.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba) return err("image could not be converted");
  const int w = gdk_pixbuf_get_width(rgba);
  const int h = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* src = gdk_pixbuf_read_pixels(rgba);
  Rgba out = blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // Copied row by row because a pixbuf's rowstride may include padding, while Rgba rows are
  // packed.
  for (int y = 0; y < h; ++y)
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * w * 4, src + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(w) * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace

std::string_view media_type(Format f) {
  switch (f) {
    case Format::png:
      return "image/png";
    case Format::jpeg:
      return "image/jpeg";
    case Format::gif:
      return "image/gif";
    case Format::webp:
      return "image/webp";
    case Format::bmp:
      break;
  }
  return "image/bmp";
}

// substr(0, n) on a shorter view just yields fewer bytes, which then do not match. substr(8, 4)
// would throw on fewer than 8 bytes, hence the size test in the WebP line, which skips the length
// field between the two tags.
std::optional<Format> recognise(std::string_view b) {
  if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::jpeg;
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return Format::gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::webp;
  if (b.substr(0, 2) == "BM") return Format::bmp;
  return std::nullopt;
}

Result<Dimensions> read_dimensions(Format f, std::string_view bytes) {
  switch (f) {
    case Format::png:
      return png_dimensions(bytes);
    case Format::jpeg:
      return jpeg_dimensions(bytes);
    case Format::gif:
      return gif_dimensions(bytes);
    case Format::webp:
      return webp_dimensions(bytes);
    case Format::bmp:
      break;
  }
  return bmp_dimensions(bytes);
}

Result<Rgba> decode(Format f, std::string_view bytes) {
  // Counted before any work, so a decode that is refused for its size or fails counts too.
  // read_dimensions leaves the counter alone.
  g_decodes.fetch_add(1);
  switch (f) {
    case Format::png:
      return png_decode(bytes);
    case Format::jpeg:
      return jpeg_decode(bytes);
    case Format::gif:
      return pixbuf_decode("gif", bytes);
    case Format::webp:
      return webp_decode(bytes);
    case Format::bmp:
      break;
  }
  return pixbuf_decode("bmp", bytes);
}

// Both sides of `d` must be nonzero, as they are divisors. For 4000x3000 within 320x200 the
// factors are 0.08 and 0.0667; the smaller gives 267x200. 1000x1 within 100x100 would round to a
// height of 0 and becomes 100x1.
Dimensions fit_within(Dimensions d, std::uint32_t max_w, std::uint32_t max_h) {
  const double factor = std::min(static_cast<double>(max_w) / d.width, static_cast<double>(max_h) / d.height);
  auto side = [&](std::uint32_t v) {
    const double scaled = std::round(v * factor);
    return scaled < 1 ? 1u : static_cast<std::uint32_t>(scaled);
  };
  return Dimensions{side(d.width), side(d.height)};
}

namespace {

// libswscale (and FFmpeg's libavutil beneath it), loaded on the first
// resize: most runs of the program never resize an image.
struct Swscale {
  decltype(&sws_getContext) get_context = nullptr;
  decltype(&sws_scale) scale = nullptr;
  decltype(&sws_freeContext) free_context = nullptr;
};

const Swscale* swscale() {
  // The initialiser of a local static runs once, even with several threads calling. A failed load
  // is remembered as null and not tried again.
  static const Swscale* loaded = []() -> const Swscale* {
    // The major version comes from the headers used at build time, so the loaded library matches
    // the declared function types. The handle stays open, which keeps the function pointers valid.
    void* lib = dlopen("libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Swscale f;
    auto bind = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    if (!bind(f.get_context, "sws_getContext") || !bind(f.scale, "sws_scale") ||
        !bind(f.free_context, "sws_freeContext"))
      return nullptr;
    return &f;
  }();
  return loaded;
}

}  // namespace

ScaleOutcome lanczos_scale(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::uint8_t* out,
                           std::uint32_t tw, std::uint32_t th, const double* params) {
  const Swscale* sws = swscale();
  if (!sws) return ScaleOutcome::cannot_scale;
  SwsContext* ctx = sws->get_context(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_RGBA, static_cast<int>(tw),
                                     static_cast<int>(th), AV_PIX_FMT_RGBA,
                                     SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, params);
  if (!ctx) return ScaleOutcome::cannot_scale;
  // The API takes up to four planes; packed RGBA uses only the first.
  const std::uint8_t* src[4] = {pixels, nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(w * 4), 0, 0, 0};
  std::uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(tw * 4), 0, 0, 0};
  const int rows = sws->scale(ctx, src, src_stride, 0, static_cast<int>(h), dst, dst_stride);
  sws->free_context(ctx);
  return rows <= 0 ? ScaleOutcome::failed : ScaleOutcome::done;
}

Result<Rgba> resize(const Rgba& image, Dimensions to) {
  Rgba out = blank(to.width, to.height);
  switch (
      lanczos_scale(image.pixels.data(), image.width, image.height, out.pixels.data(), to.width, to.height, nullptr)) {
    case ScaleOutcome::cannot_scale:
      return err("the resizer cannot scale this image");
    case ScaleOutcome::failed:
      return err("the resizer failed");
    case ScaleOutcome::done:
      break;
  }
  return out;
}

Result<std::string> encode_png(const Rgba& image) {
  PngImage p;
  p.image.width = image.width;
  p.image.height = image.height;
  p.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only computes the encoded size; the second one writes into a
  // string of that size. `size` is updated again, and the string is cut to it.
  if (!png_image_write_to_memory(&p.image, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return err(p.image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p.image, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return err(p.image.message);
  out.resize(size);
  return out;
}

std::uint64_t decode_count() { return g_decodes.load(); }

}  // namespace dovize::platform::output_image
