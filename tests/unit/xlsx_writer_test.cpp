// The streamed ZIP and XLSX writers, judged by Python's zipfile and by openpyxl: the archive's CRCs
// and sizes, and texts that XML or the spreadsheet's escapes could get wrong.

#include <xlsx/workbook.h>
#include <xlsx/xml_text.h>
#include <xlsx/zip_stream.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/judges.h"

namespace {

using json = nlohmann::json;

// Holds a file on disk for as long as the object lives. The process id in the path keeps test
// processes running side by side apart, and the name keeps files within one process apart. Copying
// is deleted because a copy's destructor would remove the file while the other object still points
// at it.
struct TempFile {
  explicit TempFile(const std::string& bytes, const char* name)
      : path(::testing::TempDir() + "/xlsx-" + std::to_string(getpid()) + "-" + name) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes are on disk before a Python child opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { std::remove(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
};

// Runs the script with args as sys.argv[1] onwards and parses what it prints as JSON. A failing
// exit status is recorded with the output, but the caller goes on running, so it must cope with a
// result that isn't the shape it wants.
json RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = testsupport::RunCommand(argv);
  EXPECT_EQ(result.status, 0) << result.output;
  // The false turns exceptions off: output that isn't JSON gives a discarded value, which is
  // neither an object nor equal to an array.
  return json::parse(result.output, nullptr, false);
}

// Text that deflate cannot shrink much, so that the member spans many output parts.
std::string Noise(std::size_t n) {
  std::string out;
  out.reserve(n);
  // The fixed start makes the text the same on every run; the unsigned 32-bit arithmetic wraps by
  // definition.
  std::uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245 + 12345;
    // Takes the high bits because the low bits of such a generator repeat after short periods. The
    // remainder 0 to 89 gives '!' (33) to 'z' (122), all printable ASCII.
    out += static_cast<char>('!' + (x >> 16) % 90);
  }
  return out;
}

TEST(ZipStreamTest, MembersReadBackWithTheirCRCsAsZipfileChecksThem) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPython3);
  const std::string large = Noise(3 * 1024 * 1024 + 17);
  xlsx::ZipStream zip(1);
  std::string archive;
  zip.Begin("empty.txt");
  zip.End();
  zip.Begin("dir/large.txt");
  // In uneven parts, the output taken out between them as a reply would send it.
  for (std::size_t at = 0; at < large.size(); at += 70'001) {
    // substr clamps the last piece: 3145745 bytes make 44 pieces of 70001 and a final one of
    // 65701.
    zip.Write(std::string_view(large).substr(at, 70'001));
    archive += zip.TakeOutput();
  }
  zip.End();
  zip.Begin("small.txt");
  zip.Write("hello");
  zip.End();
  zip.Finish();
  // Finish leaves output to be taken as well. zipfile finds the members through the directory at
  // the archive's end, so without this piece it could not open the archive.
  archive += zip.TakeOutput();

  const TempFile file(archive, "a.zip");
  const TempFile expected(large, "large.txt");
  const json got = RunPython(
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "large = open(sys.argv[2], 'rb').read()\n"
      "print(json.dumps({'bad': z.testzip(), 'names': z.namelist(),\n"
      "  'sizes': [i.file_size for i in z.infolist()],\n"
      "  'large': z.read('dir/large.txt') == large, 'small': z.read('small.txt').decode()}))\n",
      {file.path, expected.path});
  // testzip gives the name of the first member with a bad CRC, or None, which arrives as JSON
  // null.
  EXPECT_EQ(got["bad"], nullptr);
  EXPECT_EQ(got["names"], json({"empty.txt", "dir/large.txt", "small.txt"}));
  EXPECT_EQ(got["sizes"], json({0, large.size(), 5}));
  EXPECT_EQ(got["large"], true);
  EXPECT_EQ(got["small"], "hello");
}

TEST(ZipStreamTest, StepsOutOfOrderAreRefused) {
  xlsx::ZipStream zip(1);
  EXPECT_THROW(zip.Write("x"), std::logic_error);
  EXPECT_THROW(zip.End(), std::logic_error);
  zip.Begin("a");
  EXPECT_THROW(zip.Begin("b"), std::logic_error);
  EXPECT_THROW(zip.Finish(), std::logic_error);
  // The refused Begin and Finish must have left "a" open, or this End would throw and fail the
  // test.
  zip.End();
  zip.Finish();
  EXPECT_THROW(zip.Begin("c"), std::logic_error);
}

// Each text read back through the cell's own XML as a spreadsheet reads it: openpyxl opens the
// book and gives the cells' types and formats, and the texts are decoded from the XML with the
// spreadsheet's escape (_xHHHH_), which openpyxl leaves as it is.
constexpr const char* kReadBook =
    "import json, re, sys, zipfile, openpyxl\n"
    "import xml.etree.ElementTree as ET\n"
    "book = openpyxl.load_workbook(sys.argv[1])\n"
    "ws = book['Texts']\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "assert z.testzip() is None\n"
    "ns = {'m': 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'}\n"
    "def text(t):\n"
    "    return re.sub('_x([0-9A-Fa-f]{4})_', lambda m: chr(int(m.group(1), 16)), t.text or '')\n"
    "shared = [text(si.find('m:t', ns)) for si in ET.fromstring(z.read('xl/sharedStrings.xml')).findall('m:si', ns)]\n"
    "rows = []\n"
    "for row in ET.fromstring(z.read('xl/worksheets/sheet1.xml')).find('m:sheetData', ns):\n"
    "    cells = row.findall('m:c', ns)\n"
    "    rows.append([text(cells[0].find('m:is/m:t', ns)), shared[int(cells[1].find('m:v', ns).text)]])\n"
    "print(json.dumps({'rows': rows, 'types': [[c.data_type for c in r] for r in ws.iter_rows()],\n"
    "  'numbers': [[c.value, c.number_format, c.data_type, c.is_date] for c in book['Numbers']['A']],\n"
    "  'bold': ws['A1'].font.b, 'widths': ws.column_dimensions['A'].width}, default=str))\n";

TEST(WorkbookTest, TextsReadBackAsWrittenOrWithTheirFaultsReplaced) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPython3);
  // openpyxl is installed apart from Python itself, so it is probed first, and a missing module
  // fails with its own message instead of a broken script's.
  const auto probe = testsupport::RunCommand({"/usr/bin/python3", "-c", "import openpyxl"});
  if (probe.status != 0) FAIL() << "python3-openpyxl is missing (scripts/deps installs it): " << probe.output;
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Bad bytes follow the UTF-8 decoding rules: FF and FE are replaced one by one, the cut E2 82
  // becomes a single replacement, and ED A0 80 becomes three because A0 may not follow ED. The
  // literal _x0041_ must not come back as "A"; an escaped form such as _x005F_x0041_ decodes in
  // one pass to the original text.
  const struct {
    std::string written;
    std::string read;
  } cases[] = {
      {"plain", "plain"},
      {"a & b <c> \"d\" 'e'", "a & b <c> \"d\" 'e'"},
      {"=HYPERLINK(\"http://x\")", "=HYPERLINK(\"http://x\")"},
      {"  spaces around  ", "  spaces around  "},
      {"tab\tand\nnew line", "tab\tand\nnew line"},
      {"control \x01 and \r", "control \x01 and \r"},
      {"literal _x0041_ stays", "literal _x0041_ stays"},
      {"Zażółć 🙂", "Zażółć 🙂"},
      {"bad \xff\xfe bytes", "bad " + kReplacement + kReplacement + " bytes"},
      {"cut \xE2\x82", "cut " + kReplacement},
      {"noncharacter \xEF\xBF\xBF", "noncharacter \xEF\xBF\xBF"},
      {"surrogate \xED\xA0\x80", "surrogate " + kReplacement + kReplacement + kReplacement},
  };
  // Sheets are filled in the order of these names: the first StartSheet writes "Texts", the second
  // "Numbers".
  xlsx::Workbook book({"Texts", "Numbers"}, 1, true);
  const std::vector<xlsx::ColumnWidth> widths{{0, 0, 30}};
  book.StartSheet(widths);
  for (const auto& c : cases) {
    book.StartRow();
    // Column A carries the text inside the cell and column B an index into the shared strings. The
    // script reads the two differently, so this order must match its cells[0] and cells[1].
    book.Text(c.written, xlsx::Style::kBold);
    book.Shared(book.Share(c.written));
    book.EndRow();
  }
  book.EndSheet();
  book.StartSheet();
  // 0.1 + 0.2 is 0.30000000000000004, which needs all 17 digits to read back the same.
  const double numbers[] = {0.1 + 0.2, 12345678901234.0, -1.5e-7};
  for (const double n : numbers) {
    book.StartRow();
    book.Number(n, xlsx::Style::kTwoDecimals);
    book.EndRow();
  }
  book.StartRow();
  book.Number(*xlsx::DateTimeSerial(1711845000), xlsx::Style::kDateTime);  // 2024-03-31 00:30:00
  book.EndRow();
  book.EndSheet();
  book.Finish();

  const TempFile file(book.TakeOutput(), "book.xlsx");
  const json got = RunPython(kReadBook, {file.path});
  // Stops here if the script failed, since the lookups below need an object.
  ASSERT_TRUE(got.is_object()) << got;
  ASSERT_EQ(got["rows"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].written);
    EXPECT_EQ(got["rows"][i], json({cases[i].read, cases[i].read}));
    // Type "s" also shows that the =HYPERLINK text stayed a string; openpyxl would report a
    // formula as "f".
    EXPECT_EQ(got["types"][i], json({"s", "s"}));
  }
  EXPECT_EQ(got["bold"], true);
  EXPECT_EQ(got["widths"], 30);
  const json& n = got["numbers"];
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    EXPECT_EQ(n[i][0].get<double>(), numbers[i]);  // exactly: the shortest form that reads back the same
    EXPECT_EQ(n[i][1], "0.00");
  }
  // The date format makes openpyxl turn the serial into a datetime, and default=str in the script
  // prints it in this form.
  EXPECT_EQ(n[3][0], "2024-03-31 00:30:00");
  EXPECT_EQ(n[3][1], "yyyy-mm-dd hh:mm:ss");
  EXPECT_EQ(n[3][3], true);
}

// Lets arbitrary bytes travel through JSON, whose dump() throws on strings that aren't UTF-8.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // Without the cast, a byte such as 0xE2 would be negative where char is signed and index
    // before the table; with it the digits are "e" and "2".
    out += kDigits[static_cast<unsigned char>(ch) >> 4];
    out += kDigits[static_cast<unsigned char>(ch) & 0xf];
  }
  return out;
}

// Random byte strings over the bytes that matter: every escaped form parses as XML text and
// decodes (entities by the parser, "_xHHHH_" as the spreadsheet reads it, with openpyxl's own
// decoder) to the input, with what is not UTF-8 replaced as Python's decoder replaces it.
TEST(WorkbookTest, AnyBytesMakeWellFormedTextThatDecodesToTheInput) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPython3);
  // Drawing single bytes builds whole characters, cut sequences and near misses of the _xHHHH_
  // escape alike.
  const std::string alphabet = std::string("a_x0F4&<>\"'\r\n\t \x01\x1f\x7f") +
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\x80\xED\xA0\xEF\xBF\xBE\xC0\xF4\x90";
  std::mt19937 random(20240301);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  json cases = json::array();
  for (int i = 0; i < 3000; ++i) {
    std::string in;
    for (int n = length(random); n > 0; --n) in += alphabet[pick(random)];
    std::string out;
    xlsx::AppendXmlText(out, in);
    // As cases is an array, the braces append one two-element array, which the script unpacks as
    // inp and out.
    cases.push_back({Hex(in), Hex(out)});
  }
  const TempFile file(cases.dump(), "texts.json");
  const json bad = RunPython(
      "import json, sys, xml.etree.ElementTree as ET\n"
      "from openpyxl.utils.escape import unescape\n"
      "bad = []\n"
      "for inp, out in json.load(open(sys.argv[1])):\n"
      "    raw, text = bytes.fromhex(inp), bytes.fromhex(out)\n"
      "    try:\n"
      "        got = ET.fromstring(b'<t>' + text + b'</t>').text or ''\n"
      "    except ET.ParseError as e:\n"
      "        bad.append([inp, str(e)])\n"
      "        continue\n"
      "    if unescape(got) != raw.decode('utf-8', 'replace'):\n"
      "        bad.append([inp, got])\n"
      "print(json.dumps(bad[:5]))\n",
      {file.path});
  // The script lists at most five failures, each with its input in hex. A run whose output didn't
  // parse can't pass, as a discarded value differs from an empty array.
  EXPECT_EQ(bad, json::array());
}

TEST(WorkbookTest, DateTimesCountTheSpreadsheetsLeapDayAndStopAtItsCalendar) {
  // From March 1900 on, the serial is days since 1970 plus 25569: -2203891200 is -25508 days,
  // giving 61. Earlier dates are one lower: -2203977600 is -25509 days, giving 59, so 60 is
  // skipped.
  const struct {
    std::int64_t seconds;
    std::optional<double> serial;
  } cases[] = {
      {0, 25569.0},                           // 1970-01-01
      {-2208988800, 1.0},                     // 1900-01-01
      {-2203977600, 59.0},                    // 1900-02-28
      {-2203891200, 61.0},                    // 1900-03-01, after the day 1900 never had
      {-2208988800 - 1, std::nullopt},        // 1899-12-31 23:59:59
      {253402300799, 2958465 + 86399.0 / 86400},  // 9999-12-31 23:59:59
      {253402300800, std::nullopt},           // 10000-01-01
      {43200, 25569.5},                       // noon
      {-43200, 25568.5},                      // noon the day before the epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Compares doubles exactly, so the fraction of the day must round just as the expected
    // expression does; an empty optional equals only another empty one.
    EXPECT_EQ(xlsx::DateTimeSerial(c.seconds), c.serial);
  }
}

}  // namespace
