// SANE devices, their options and one scan per thread (see sane_device.h).
#include "scanning/sane_device.h"

#include "diagnostics/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <sane/sane.h>
#include <sane/saneopts.h>

namespace {

std::mutex g_saneLock; // libsane's global calls; also guards g_saneUsers
int g_saneUsers = 0;

const char *text(const char *value)
{
  return value ? value : "";
}

std::string lower(std::string value)
{
  for (char &c : value)
    c = char(std::tolower((unsigned char)c));
  return value;
}

bool contains(const std::string &haystack, const char *needle)
{
  return haystack.find(needle) != std::string::npos;
}

// The index and descriptor of the active option called name; -1 when there is none.
int findOption(SANE_Handle handle, const char *name, const SANE_Option_Descriptor **found)
{
  SANE_Int count = 0;
  if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
    return -1;
  for (SANE_Int i = 1; i < count; i++)
  {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(handle, i);
    if (d && d->name && !strcmp(d->name, name) && SANE_OPTION_IS_ACTIVE(d->cap))
    {
      *found = d;
      return i;
    }
  }
  return -1;
}

// The numbers an option's constraint allows, as doubles: its range (min, max, quant) or
// its word list; false for any other constraint.
struct NumberConstraint
{
  bool range = false;
  double min = 0, max = 0, quant = 0;
  std::vector<double> values;
};

double numberOf(const SANE_Option_Descriptor *d, SANE_Word word)
{
  return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : double(word);
}

SANE_Word wordOf(const SANE_Option_Descriptor *d, double value)
{
  return d->type == SANE_TYPE_FIXED ? SANE_FIX(value) : SANE_Word(std::lround(value));
}

bool numberConstraint(const SANE_Option_Descriptor *d, NumberConstraint *c)
{
  if (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED)
    return false;
  if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range)
  {
    c->range = true;
    c->min = numberOf(d, d->constraint.range->min);
    c->max = numberOf(d, d->constraint.range->max);
    c->quant = numberOf(d, d->constraint.range->quant);
    return true;
  }
  if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list)
  {
    for (SANE_Int i = 1; i <= d->constraint.word_list[0]; i++)
      c->values.push_back(numberOf(d, d->constraint.word_list[i]));
    return !c->values.empty();
  }
  return false;
}

// The allowed value nearest to want.
double nearestAllowed(const NumberConstraint &c, double want)
{
  if (c.range)
  {
    double v = std::clamp(want, c.min, c.max);
    if (c.quant > 0)
      v = std::clamp(c.min + std::round((v - c.min) / c.quant) * c.quant, c.min, c.max);
    return v;
  }
  double best = c.values.empty() ? want : c.values[0];
  for (double v : c.values)
    if (std::fabs(v - want) < std::fabs(best - want))
      best = v;
  return best;
}

// The values of a string-list option.
std::vector<std::string> stringList(const SANE_Option_Descriptor *d)
{
  std::vector<std::string> values;
  if (d->type == SANE_TYPE_STRING && d->constraint_type == SANE_CONSTRAINT_STRING_LIST &&
      d->constraint.string_list)
    for (const SANE_String_Const *s = d->constraint.string_list; *s; s++)
      values.emplace_back(*s);
  return values;
}

// Sets a string option; false when the backend refuses it.
bool setString(SANE_Handle handle, const char *name, const std::string &value)
{
  const SANE_Option_Descriptor *d = nullptr;
  int option = findOption(handle, name, &d);
  if (option < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || value.empty())
    return false;
  std::vector<char> buffer(std::max<size_t>(size_t(d->size), value.size() + 1), 0);
  memcpy(buffer.data(), value.c_str(), value.size());
  return sane_control_option(handle, option, SANE_ACTION_SET_VALUE, buffer.data(), nullptr) ==
         SANE_STATUS_GOOD;
}

// Sets a numeric option to the allowed value nearest to want; false without such an option.
bool setNumber(SANE_Handle handle, const char *name, double want)
{
  const SANE_Option_Descriptor *d = nullptr;
  int option = findOption(handle, name, &d);
  if (option < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || d->size != sizeof(SANE_Word))
    return false;
  NumberConstraint c;
  double value = numberConstraint(d, &c) ? nearestAllowed(c, want) : want;
  SANE_Word word = wordOf(d, value);
  return sane_control_option(handle, option, SANE_ACTION_SET_VALUE, &word, nullptr) ==
         SANE_STATUS_GOOD;
}

// The largest value a numeric option allows; false without one.
bool largestValue(SANE_Handle handle, const char *name, double *value, SANE_Unit *unit)
{
  const SANE_Option_Descriptor *d = nullptr;
  NumberConstraint c;
  if (findOption(handle, name, &d) < 0 || !numberConstraint(d, &c))
    return false;
  *value = c.range ? c.max : *std::max_element(c.values.begin(), c.values.end());
  *unit = d->unit;
  return true;
}

// A length of a geometry option in three-hundredths of an inch.
int toUnits(double value, SANE_Unit unit, int dpi)
{
  if (unit == SANE_UNIT_MM)
    return int(std::lround(value * SCAN_UNITS_PER_INCH / 25.4));
  return int(std::lround(value * SCAN_UNITS_PER_INCH / (dpi > 0 ? dpi : SCAN_UNITS_PER_INCH)));
}

// Three-hundredths of an inch in the unit of a geometry option.
double fromUnits(int units, SANE_Unit unit, int dpi)
{
  if (unit == SANE_UNIT_MM)
    return units * 25.4 / SCAN_UNITS_PER_INCH;
  return double(units) * dpi / SCAN_UNITS_PER_INCH;
}

void readCaps(SANE_Handle handle, ScannerCaps *caps)
{
  const SANE_Option_Descriptor *d = nullptr;
  caps->platen = true;
  caps->feeder = caps->duplex = false;
  if (findOption(handle, SANE_NAME_SCAN_SOURCE, &d) >= 0)
  {
    caps->platen = false;
    for (const std::string &value : stringList(d))
    {
      std::string v = lower(value);
      if (contains(v, "duplex"))
      {
        caps->duplex = true;
        if (caps->duplexSource.empty())
          caps->duplexSource = value;
      }
      else if (contains(v, "adf") || contains(v, "feeder") || contains(v, "automatic document"))
      {
        caps->feeder = true;
        if (caps->feederSource.empty())
          caps->feederSource = value;
      }
      else if (contains(v, "flatbed") || contains(v, "platen") || contains(v, "normal") ||
               contains(v, "glass"))
      {
        caps->platen = true;
        if (caps->platenSource.empty())
          caps->platenSource = value;
      }
    }
    // A duplex source without a plain one still feeds.
    caps->feeder = caps->feeder || caps->duplex;
    if (!caps->platen && !caps->feeder)
      caps->platen = true;
  }
  caps->colour = caps->grey = false;
  if (findOption(handle, SANE_NAME_SCAN_MODE, &d) >= 0)
    for (const std::string &value : stringList(d))
    {
      std::string v = lower(value);
      if ((v == "color" || v == "colour" || v == "rgb") && caps->colourMode.empty())
      {
        caps->colour = true;
        caps->colourMode = value;
      }
      else if ((v == "gray" || v == "grey" || v == "grayscale") && caps->greyMode.empty())
      {
        caps->grey = true;
        caps->greyMode = value;
      }
    }
  if (!caps->colour && !caps->grey)
    caps->colour = true; // a scanner without a mode option scans in its one mode

  caps->resolutions.clear();
  NumberConstraint c;
  if (findOption(handle, SANE_NAME_SCAN_RESOLUTION, &d) >= 0 && numberConstraint(d, &c))
  {
    for (int dpi : SCAN_STANDARD_RESOLUTIONS)
    {
      bool allowed =
          c.range ? (dpi >= c.min && dpi <= c.max)
                  : std::find(c.values.begin(), c.values.end(), double(dpi)) != c.values.end();
      if (allowed)
        caps->resolutions.push_back(dpi);
    }
    if (caps->resolutions.empty())
      caps->resolutions.push_back(int(std::lround(nearestAllowed(c, 300))));
  }
  if (caps->resolutions.empty())
    caps->resolutions.push_back(300);

  double value = 0;
  SANE_Unit unit = SANE_UNIT_MM;
  if (largestValue(handle, SANE_NAME_SCAN_BR_X, &value, &unit))
    caps->maxWidth = std::max(SCAN_MIN_SIDE, toUnits(value, unit, caps->resolutions.back()));
  if (largestValue(handle, SANE_NAME_SCAN_BR_Y, &value, &unit))
    caps->maxHeight = std::max(SCAN_MIN_SIDE, toUnits(value, unit, caps->resolutions.back()));
}

// The failure a SANE status stands for.
ScanFailure failureOf(SANE_Status status)
{
  switch (status)
  {
  case SANE_STATUS_NO_DOCS: return ScanFailure::FeederEmpty;
  case SANE_STATUS_JAMMED: return ScanFailure::Jammed;
  case SANE_STATUS_COVER_OPEN: return ScanFailure::CoverOpen;
  case SANE_STATUS_DEVICE_BUSY: return ScanFailure::Busy;
  case SANE_STATUS_CANCELLED: return ScanFailure::Canceled;
  default: return ScanFailure::DeviceError;
  }
}

// Sets the job's options on the open device; what the device refuses keeps its default.
void applySettings(SANE_Handle handle, const ScannerCaps &caps, const ScanSettings &s)
{
  std::string source =
      s.source == ScanSource::Platen
          ? caps.platenSource
          : (s.duplex && !caps.duplexSource.empty() ? caps.duplexSource : caps.feederSource);
  if (!source.empty())
    setString(handle, SANE_NAME_SCAN_SOURCE, source);
  std::string mode = s.colour ? caps.colourMode : caps.greyMode;
  if (!mode.empty())
    setString(handle, SANE_NAME_SCAN_MODE, mode);
  setNumber(handle, SANE_NAME_BIT_DEPTH, 8);
  setNumber(handle, SANE_NAME_SCAN_RESOLUTION, s.resolution);
  const SANE_Option_Descriptor *d = nullptr;
  struct
  {
    const char *name;
    int units;
  } geometry[] = {{SANE_NAME_SCAN_TL_X, s.x},
                  {SANE_NAME_SCAN_TL_Y, s.y},
                  {SANE_NAME_SCAN_BR_X, s.x + s.width},
                  {SANE_NAME_SCAN_BR_Y, s.y + s.height}};
  for (const auto &g : geometry)
    if (findOption(handle, g.name, &d) >= 0)
      setNumber(handle, g.name, fromUnits(g.units, d->unit, s.resolution));
}

// Converts one line of a frame into 8-bit samples (components per pixel) at out.
void convertLine(const SANE_Parameters &p, int components, const unsigned char *in,
                 unsigned char *out)
{
  const int samples = p.pixels_per_line * components;
  if (p.depth == 8)
    memcpy(out, in, size_t(samples));
  else if (p.depth == 16)
    for (int i = 0; i < samples; i++)
    {
      uint16_t v;
      memcpy(&v, in + 2 * i, 2);
      out[i] = (unsigned char)(v >> 8);
    }
  else // depth 1: a set bit is black
    for (int i = 0; i < samples; i++)
      out[i] = (in[i / 8] & (0x80 >> (i % 8))) ? 0 : 255;
}

// Hands a page's rows to its job band by band as they are read: the page begins with its
// first band (a page that fails before any row never begins), and ends with exactly the
// height announced.
class PageFeed
{
public:
  // info: the page's shape (height 0 while unknown); bandRows: rows per band.
  PageFeed(ScanJob &job, const ScanPageInfo &info, std::size_t bandRows)
      : m_job(job), m_info(info),
        m_rowBytes(std::size_t(info.width) * std::size_t(info.components)), m_bandRows(bandRows)
  {}

  // The next row's bytes to fill (m_rowBytes of them).
  unsigned char *nextRow()
  {
    if (m_band.pixels.empty() && m_info.height > 0)
      m_band.pixels.reserve(std::min(m_bandRows, std::size_t(m_info.height)) * m_rowBytes);
    m_band.pixels.resize(m_band.pixels.size() + m_rowBytes);
    return m_band.pixels.data() + m_band.pixels.size() - m_rowBytes;
  }
  // The row filled by nextRow is complete; a full band is handed over. False when the job no
  // longer takes rows.
  bool rowDone()
  {
    m_band.rows++;
    m_rows++;
    return std::size_t(m_band.rows) < m_bandRows || flush();
  }
  int rows() const { return m_rows; }
  // The page ends with height rows: missing rows are filled white, the band handed over.
  bool end(int height)
  {
    m_info.height = height;
    while (m_rows < height)
    {
      memset(nextRow(), 255, m_rowBytes);
      if (!rowDone())
        return false;
    }
    if (m_band.rows > 0 && !flush())
      return false;
    m_job.endPage();
    return true;
  }

private:
  // Hands the band over (the page begins with the first).
  bool flush()
  {
    if (!m_begun)
    {
      m_job.beginPage(m_info);
      m_begun = true;
    }
    return m_job.pushRows(&m_band);
  }

  ScanJob &m_job;
  ScanPageInfo m_info;
  const std::size_t m_rowBytes;
  const std::size_t m_bandRows;
  ScanBand m_band;
  int m_rows = 0;
  bool m_begun = false;
};

// Reads one page after sane_start into the job, band by band. GOOD once the page is
// complete, or the status that ended it.
SANE_Status readPage(SANE_Handle handle, ScanJob &job, int dpi)
{
  SANE_Parameters p;
  SANE_Status status = sane_get_parameters(handle, &p);
  if (status != SANE_STATUS_GOOD)
    return status;
  if ((p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB) ||
      (p.depth != 1 && p.depth != 8 && p.depth != 16) || p.pixels_per_line <= 0 ||
      p.bytes_per_line <= 0 || (p.depth == 1 && p.format == SANE_FRAME_RGB))
  {
    log_write(M_ERROR_LEVEL, "Scanner: frames of format %d, depth %d are not supported\n",
              int(p.format), p.depth);
    return SANE_STATUS_UNSUPPORTED;
  }
  ScanPageInfo info;
  info.components = p.format == SANE_FRAME_RGB ? 3 : 1;
  info.width = p.pixels_per_line;
  info.dpi = dpi;
  const size_t rowBytes = size_t(info.width) * size_t(info.components);
  if (rowBytes > SCAN_PAGE_BYTES_MAX)
    return SANE_STATUS_NO_MEM;
  const size_t rowsMax = SCAN_PAGE_BYTES_MAX / rowBytes;
  // A page of known length is handed over band by band as it is read; one of unknown length
  // (a hand scanner, some feeders) only once it has ended, since the image formats state
  // the height first.
  const bool known = p.lines > 0;
  if (known && size_t(p.lines) > rowsMax)
    return SANE_STATUS_NO_MEM;
  info.height = known ? p.lines : 0;
  PageFeed feed(job, info, known ? std::max<size_t>(1, SCAN_BAND_BYTES / rowBytes) : rowsMax);
  std::vector<unsigned char> line(size_t(p.bytes_per_line));
  size_t filled = 0;
  int extra = 0; // rows past the announced length, left out
  unsigned char chunk[32768];
  for (;;)
  {
    if (job.cancelRequested())
      return SANE_STATUS_CANCELLED;
    SANE_Int got = 0;
    status = sane_read(handle, chunk, SANE_Int(sizeof(chunk)), &got);
    if (status == SANE_STATUS_EOF)
      break;
    if (status != SANE_STATUS_GOOD)
      return status;
    for (SANE_Int i = 0; i < got;)
    {
      size_t n = std::min(line.size() - filled, size_t(got - i));
      memcpy(line.data() + filled, chunk + i, n);
      filled += n;
      i += SANE_Int(n);
      if (filled < line.size())
        continue;
      filled = 0;
      if (known && feed.rows() >= p.lines)
      {
        extra++;
        continue;
      }
      if (size_t(feed.rows()) >= rowsMax)
        return SANE_STATUS_NO_MEM;
      convertLine(p, info.components, line.data(), feed.nextRow());
      if (!feed.rowDone())
        return SANE_STATUS_CANCELLED;
    }
  }
  if (feed.rows() == 0)
    return SANE_STATUS_IO_ERROR;
  if (extra > 0 || (known && feed.rows() < p.lines))
    log_write(M_INF_LEVEL, "Scanner: the page had %d rows, not %d as announced\n",
              feed.rows() + extra, p.lines);
  return feed.end(known ? p.lines : feed.rows()) ? SANE_STATUS_GOOD : SANE_STATUS_CANCELLED;
}

} // namespace

SaneLibrary::SaneLibrary()
{
  std::lock_guard<std::mutex> lock(g_saneLock);
  if (g_saneUsers == 0)
  {
    SANE_Int version = 0;
    SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD)
    {
      log_write(M_ERROR_LEVEL, "Scanners: sane_init failed: %s\n", sane_strstatus(status));
      return;
    }
  }
  g_saneUsers++;
  m_ready = true;
}

SaneLibrary::~SaneLibrary()
{
  if (!m_ready)
    return;
  std::lock_guard<std::mutex> lock(g_saneLock);
  if (--g_saneUsers == 0)
    sane_exit();
}

std::vector<SaneDeviceInfo> SaneLibrary::devices()
{
  std::vector<SaneDeviceInfo> found;
  if (!m_ready)
    return found;
  std::lock_guard<std::mutex> lock(g_saneLock);
  const SANE_Device **list = nullptr;
  if (sane_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD || !list)
    return found;
  for (const SANE_Device **d = list; *d; d++)
  {
    std::string name = text((*d)->name);
    bool network = false;
    for (const char *prefix : SANE_NETWORK_BACKENDS)
      network = network || name.rfind(prefix, 0) == 0;
    if (!network && !name.empty())
      found.push_back({name, text((*d)->vendor), text((*d)->model), text((*d)->type)});
  }
  return found;
}

bool SaneLibrary::readCapabilities(const std::string &device, ScannerCaps *caps, std::string *error)
{
  if (!m_ready)
  {
    *error = "SANE could not be initialised";
    return false;
  }
  std::lock_guard<std::mutex> lock(g_saneLock);
  SANE_Handle handle = nullptr;
  SANE_Status status = sane_open(device.c_str(), &handle);
  if (status != SANE_STATUS_GOOD)
  {
    *error = sane_strstatus(status);
    return false;
  }
  readCaps(handle, caps);
  sane_close(handle);
  const SANE_Device **list = nullptr;
  if (sane_get_devices(&list, SANE_TRUE) == SANE_STATUS_GOOD && list)
    for (const SANE_Device **d = list; *d; d++)
      if (device == text((*d)->name))
      {
        caps->make = text((*d)->vendor);
        caps->model = text((*d)->model);
      }
  return true;
}

SaneScan::SaneScan(std::string device, ScannerCaps caps, std::shared_ptr<ScanJob> job)
    : m_device(std::move(device)), m_caps(std::move(caps)), m_job(std::move(job))
{
  m_thread = std::thread([this] { run(); });
}

SaneScan::~SaneScan()
{
  m_job->cancel();
  if (m_thread.joinable())
    m_thread.join();
}

void SaneScan::run()
{
  SANE_Handle handle = nullptr;
  SANE_Status status;
  {
    std::lock_guard<std::mutex> lock(g_saneLock);
    status = sane_open(m_device.c_str(), &handle);
  }
  if (status != SANE_STATUS_GOOD)
  {
    log_write(M_ERROR_LEVEL, "Scanner %s: can't open: %s\n", m_device.c_str(),
              sane_strstatus(status));
    m_job->finish(failureOf(status) == ScanFailure::FeederEmpty ? ScanFailure::DeviceError
                                                                : failureOf(status));
    return;
  }
  const ScanSettings &settings = m_job->settings();
  applySettings(handle, m_caps, settings);
  m_job->started();
  ScanFailure failure = ScanFailure::None;
  int pages = 0;
  for (;;)
  {
    if (m_job->cancelRequested())
    {
      failure = ScanFailure::Canceled;
      break;
    }
    status = sane_start(handle);
    if (status == SANE_STATUS_NO_DOCS && pages > 0)
      break; // the feeder has run out: the document is complete
    if (status != SANE_STATUS_GOOD)
    {
      failure = failureOf(status);
      break;
    }
    status = readPage(handle, *m_job, settings.resolution);
    if (status != SANE_STATUS_GOOD)
    {
      failure = failureOf(status);
      break;
    }
    pages++;
    if (settings.source == ScanSource::Platen)
      break;
  }
  sane_cancel(handle);
  {
    std::lock_guard<std::mutex> lock(g_saneLock);
    sane_close(handle);
  }
  if (failure != ScanFailure::None && failure != ScanFailure::Canceled)
    log_write(M_ERROR_LEVEL, "Scanner %s: the scan ended after %d pages: %d\n", m_device.c_str(),
              pages, int(failure));
  m_job->finish(failure);
}
