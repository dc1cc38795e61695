// SPDX-License-Identifier: Apache-2.0
// mkpackage: the firmware engineers' tool that writes update packages
// ("Program.bin") and inspects them. Usage text first, main function last.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "packager.h"
#include "signing.h"

namespace {

// Turns the command line into one call of a PKG_ function and its outcome into an exit status.
// main picks the command by its first word. build goes through getopt_long and TakeOption into a
// PKG_BUILD_S, while the other commands read their operands by position from argv[2] on. A helper
// that fails leaves its message in a string, which the Run function hands to Fail. inspect and
// verify return the status of their PKG_ call as it is, so that 1 can mean a mismatch or a
// refusal.
constexpr const char* kUsage =
    "Usage:\n"
    "  mkpackage build -o OUT --inner VERSION --pub VERSION [--field1 TEXT]\n"
    "                  --board NAME [--board NAME ...]\n"
    "                  --image POS:FLASHOFF:FILE [--image ...] [--count N]\n"
    "                  [--crc-sum TEXT | --no-crc-sum]\n"
    "  mkpackage inspect [--json] FILE\n"
    "  mkpackage sign IN OUT --key PRIVATE.pem [--key PRIVATE.pem ...]\n"
    "  mkpackage verify [--json] IN --pub PUBLIC.pem [--pub PUBLIC.pem ...]\n"
    "  mkpackage message IN OUT|-\n"
    "  mkpackage attach IN OUT --signature PUBLIC.pem SIG.bin [--signature ...]\n"
    "  mkpackage --help | --version\n"
    "\n"
    "build writes an update package: a 4096-byte head area (head text, compatible\n"
    "board list, sub-image table) followed by the images, in the order given,\n"
    "from offset 4096 on. The head text is INNER$FIELD1$PUB$CRC, where CRC is the\n"
    "package checksum (CRC-32/MPEG-2 of everything from offset 4096 on).\n"
    "  -o, --output OUT    package to write; written beside OUT and renamed when\n"
    "                      complete, so a failed build leaves no package there\n"
    "  --inner VERSION     inner (build) version, at most 128 characters\n"
    "  --pub VERSION       public version that devices compare with theirs\n"
    "  --field1 TEXT       head text field 1, at most 32 characters (default empty)\n"
    "  --board NAME        a compatible board type; at most 64, list at most 1791\n"
    "                      characters; devices compare the first 19 characters\n"
    "  --image POS:FLASHOFF:FILE\n"
    "                      FILE at table position POS (0 to 13), to be written at\n"
    "                      flash offset FLASHOFF (decimal or 0x-hex) on a whole-chip\n"
    "                      flash; the entry's name is FILE's base name\n"
    "  --count N           table entries (default: highest position + 1, max 14)\n"
    "  --crc-sum TEXT      write TEXT as the checksum field (for test packages)\n"
    "  --no-crc-sum        leave the checksum field out (for test packages)\n"
    "No field may contain \"$\"; the head text holds at most 255 characters.\n"
    "\n"
    "inspect prints the head fields, board list and table of FILE, its signature\n"
    "block (entries and key ids) and whether its checksum matches the head text.\n"
    "With --json it prints one JSON object instead: file, size, head (text,\n"
    "inner_version, field1, pub_version, crc_sum, crc_sum_value), boards (name,\n"
    "consulted), table (count, entries: pos, present, name, length, offset,\n"
    "flash_offset, starts_in_head_area, past_end_of_file), signature (state none,\n"
    "malformed with why, or signed with entries, signed_size, patch, key_ids) and\n"
    "checksum (computed, expected, match). Bytes outside printable ASCII in a\n"
    "field are written as \\u00XX, each byte as the character of its value.\n"
    "\n"
    "sign writes OUT: the package IN (an existing signature block replaced) with a\n"
    "signature block of one Ed25519 signature per private key (1 to 4), and the\n"
    "4-byte patch that keeps the package checksum valid over the whole file.\n"
    "verify exits 0 only when a signature by one of the public keys verifies, and\n"
    "names the key id that verified and its file; with --json one JSON object:\n"
    "file, verified, signed, key_id, key_file, why (the refusal's reason) and\n"
    "keys (file and key_id of each --pub).\n"
    "message writes the 72-byte message to sign (\"UPDSIG01\" and the SHA-512 of\n"
    "the unsigned package) for a signer outside this tool; attach builds OUT from\n"
    "IN and such signatures, each given with the signer's public key.\n"
    "\n"
    "Exit status: 0 success (inspect: checksum matches; verify: verified),\n"
    "1 checksum mismatch or signature refused, 2 bad usage or input, or a\n"
    "failure to read or write (the reason on standard error, no JSON).\n";

// Returns the status as well as printing, so a caller can report and leave in one statement. Its 2
// stays apart from the 1 of a failed check.
int Fail(const std::string& strMsg) {
  fprintf(stderr, "mkpackage: %s\n", strMsg.c_str());
  return 2;
}

// The values start at 256, above any character, so a long option cannot be mistaken for 'o', 'h',
// ':' or '?', which getopt_long returns through the same int.
enum : int { kOptInner = 256, kOptPub, kOptField1, kOptBoard, kOptImage, kOptCount, kOptCrcSum, kOptNoCrcSum };

// clang-format off
constexpr struct option kBuildOptions[] = {
    {"output", required_argument, nullptr, 'o'},   {"inner", required_argument, nullptr, kOptInner},
    {"pub", required_argument, nullptr, kOptPub},  {"field1", required_argument, nullptr, kOptField1},
    {"board", required_argument, nullptr, kOptBoard}, {"image", required_argument, nullptr, kOptImage},
    {"count", required_argument, nullptr, kOptCount}, {"crc-sum", required_argument, nullptr, kOptCrcSum},
    {"no-crc-sum", no_argument, nullptr, kOptNoCrcSum}, {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// clang-format on

// One option of "build" into the request; 0, or a message in *pstrErr.
int TakeOption(int iOpt, const char* pszArg, PKG_BUILD_S* pst, std::string* pstrErr) {
  // A repeated single-value option overwrites the earlier one, so the last wins, while --board and
  // --image append and keep the order given. pszArg is null for --no-crc-sum, so that case must
  // not read it.
  switch (iOpt) {
    case 'o':
      pst->strOut = pszArg;
      return 0;
    case kOptInner:
      pst->strInner = pszArg;
      return 0;
    case kOptPub:
      pst->strPub = pszArg;
      return 0;
    case kOptField1:
      pst->strField1 = pszArg;
      return 0;
    case kOptBoard:
      pst->vstrBoards.emplace_back(pszArg);
      return 0;
    // The flag is kept apart from the text because an empty TEXT is a valid override: the head
    // text then ends in "$" with nothing after it.
    case kOptCrcSum:
      pst->bCrcOverride = true;
      pst->strCrcSum = pszArg;
      return 0;
    case kOptNoCrcSum:
      pst->bNoCrcSum = true;
      return 0;
    // The image is appended only after it parsed. Whether its position is in range or already
    // taken is decided later, in LayoutImages, when all images are known.
    case kOptImage: {
      PKG_IMAGE_S stImg;
      if (PKG_ParseImage(pszArg, &stImg, pstrErr) != 0) return -1;
      pst->vstImages.push_back(stImg);
      return 0;
    }
    case kOptCount: {
      char* pEnd = nullptr;
      errno = 0;
      unsigned long ul = strtoul(pszArg, &pEnd, 10);
      // strtoul skips leading blanks and takes a sign, so "-1" would come back as a huge value;
      // the test of the first character refuses both, and an empty text too. "3x" fails because
      // pEnd stops at the x. 0 is refused because ulCount uses it for "not given". The upper limit
      // of the table is not tested here: "15" passes and is refused by LayoutImages.
      if (*pszArg < '0' || *pszArg > '9' || *pEnd != '\0' || errno != 0 || ul == 0 || ul > 0xFFFFFFFFul) {
        *pstrErr = std::string("--count \"") + pszArg + "\" is not a positive number";
        return -1;
      }
      pst->ulCount = static_cast<uint32_t>(ul);
      return 0;
    }
    default:
      *pstrErr = "unknown option (see mkpackage --help)";
      return -1;
  }
}

int RunBuild(int argc, char** argv) {
  PKG_BUILD_S st;
  // These record that the option was given, not that it has text, so --inner "" is accepted while
  // a missing --inner is not.
  bool bInner = false, bPub = false;
  std::string strErr;
  // Keeps getopt_long from printing its own messages; the ones below go through Fail instead.
  opterr = 0;
  int iOpt;
  // The leading ':' makes getopt_long return ':' for a missing value, which separates that case
  // from the '?' of an unknown option.
  while ((iOpt = getopt_long(argc, argv, ":o:h", kBuildOptions, nullptr)) != -1) {
    // Help ends the run as soon as it is reached, before the checks for needed options. A wrong
    // option ahead of it still fails first.
    if (iOpt == 'h') return fputs(kUsage, stdout), 0;
    if (iOpt == ':') return Fail(std::string("option ") + argv[optind - 1] + " needs a value");
    if (iOpt == '?') return Fail(std::string("unknown option ") + argv[optind - 1] + " (see mkpackage --help)");
    bInner = bInner || iOpt == kOptInner;
    bPub = bPub || iOpt == kOptPub;
    if (TakeOption(iOpt, optarg, &st, &strErr) != 0) return Fail(strErr);
  }
  // optind now stands at the first word that is no option. build has no operands, so a file name
  // given without --image ends here rather than being ignored.
  if (optind < argc) return Fail(std::string("unexpected argument ") + argv[optind]);
  if (st.strOut.empty()) return Fail("-o OUT is needed");
  if (!bInner || !bPub) return Fail("--inner and --pub are needed");
  // HeadText looks at bNoCrcSum first, so with both set the given text would be dropped without a
  // word.
  if (st.bCrcOverride && st.bNoCrcSum) return Fail("--crc-sum and --no-crc-sum exclude each other");
  if (PKG_Build(st, stderr, &strErr) != 0) return Fail(strErr);
  return 0;
}

// "sign IN OUT --key K..." / "verify IN --pub K...": the two operands, then
// pairs of the one option word and a file.
int CollectFiles(int argc, char** argv, int iOperands, const char* pszOpt, std::vector<std::string>* pvstr,
                 std::string* pstrErr) {
  // The 2 stands for the program name and the command. For sign (two operands) the pairs start at
  // argv[4], for verify (one operand) at argv[3].
  if (argc < 2 + iOperands) return *pstrErr = "missing operands (see mkpackage --help)", -1;
  for (int i = 2 + iOperands; i < argc; i += 2) {
    // The second half catches an option word at the very end, before argv[i + 1], then the null
    // that closes argv, could be made into a string. No pair at all is no error here: the vector
    // stays empty and goes to the PKG_ call that way.
    if (strcmp(argv[i], pszOpt) != 0 || i + 1 >= argc) {
      return *pstrErr = std::string("expected ") + pszOpt + " FILE, got \"" + argv[i] + "\"", -1;
    }
    pvstr->emplace_back(argv[i + 1]);
  }
  return 0;
}

int RunSign(int argc, char** argv) {
  std::vector<std::string> vstrKeys;
  std::string strErr;
  if (CollectFiles(argc, argv, 2, "--key", &vstrKeys, &strErr) != 0) return Fail(strErr);
  // argv[2] and argv[3] may be read only because CollectFiles has checked that both operands are
  // there.
  if (PKG_Sign(argv[2], argv[3], vstrKeys, &strErr) != 0) return Fail(strErr);
  return 0;
}

// Takes "--json" out of the words after the command; true when it was there.
bool TakeJsonFlag(int* pArgc, char** argv) {
  // Closes the gaps in place. iOut never gets ahead of i, so no word is overwritten before it is
  // read. "verify --json IN --pub A" has argc 6 and becomes "verify IN --pub A" with argc 5. The
  // flag is taken wherever it stands, so a file of that very name has to be given as "./--json".
  bool bJson = false;
  int iOut = 2;
  for (int i = 2; i < *pArgc; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      bJson = true;
    } else {
      argv[iOut++] = argv[i];
    }
  }
  *pArgc = iOut;
  // Restores the null that ends argv. iOut is at most the old argc, so this slot exists.
  argv[iOut] = nullptr;
  return bJson;
}

int RunInspect(int argc, char** argv) {
  // The flag has to go before the words are counted: "inspect --json FILE" has argc 4 and would
  // fail the test for 3.
  const bool bJson = TakeJsonFlag(&argc, argv);
  if (argc != 3) return Fail("inspect takes one package file (see mkpackage --help)");
  return PKG_Inspect(argv[2], bJson, stdout);
}

int RunVerify(int argc, char** argv) {
  const bool bJson = TakeJsonFlag(&argc, argv);
  std::vector<std::string> vstrPubs;
  std::string strErr;
  // A usage error goes to standard error as plain text even when --json was given.
  if (CollectFiles(argc, argv, 1, "--pub", &vstrPubs, &strErr) != 0) return Fail(strErr);
  return PKG_Verify(argv[2], vstrPubs, bJson, stdout);
}

int RunAttach(int argc, char** argv) {
  if (argc < 4) return Fail("attach takes IN OUT --signature PUBLIC.pem SIG.bin ... (see mkpackage --help)");
  std::vector<PKG_SIGNATURE_S> vstSigs;
  // The signatures come in groups of three words from argv[4] on. With one signature argc is 7,
  // and i + 2 is 6, the last valid index; a group cut short fails the test before its files are
  // read.
  for (int i = 4; i < argc; i += 3) {
    if (strcmp(argv[i], "--signature") != 0 || i + 2 >= argc) {
      return Fail(std::string("expected --signature PUBLIC.pem SIG.bin, got \"") + argv[i] + "\"");
    }
    vstSigs.push_back({argv[i + 1], argv[i + 2]});
  }
  std::string strErr;
  if (PKG_Attach(argv[2], argv[3], vstSigs, &strErr) != 0) return Fail(strErr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing command is an error, so the usage goes to standard error with status 2. When asked
  // for, the same text goes to standard output with status 0 and can be piped.
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string strCmd = argv[1];
  if (strCmd == "--help" || strCmd == "-h" || strCmd == "help") return fputs(kUsage, stdout), 0;
  if (strCmd == "--version") return printf("mkpackage %s (update %s)\n", MKPACKAGE_VERSION, UPDATE_VERSION_TEXT), 0;
  // The shift puts "build" in the place of the program name, which getopt_long skips. Without it
  // the command word would be left over as an unexpected argument.
  if (strCmd == "build") return RunBuild(argc - 1, argv + 1);
  if (strCmd == "inspect") return RunInspect(argc, argv);
  if (strCmd == "sign") return RunSign(argc, argv);
  if (strCmd == "verify") return RunVerify(argc, argv);
  if (strCmd == "attach") return RunAttach(argc, argv);
  if (strCmd == "message") {
    // The count is exact: program, command, IN and OUT. A "-" is passed on as it is, for
    // PKG_Message to interpret.
    if (argc != 4) return Fail("message takes IN and OUT (or -) (see mkpackage --help)");
    std::string strErr;
    if (PKG_Message(argv[2], argv[3], &strErr) != 0) return Fail(strErr);
    return 0;
  }
  return Fail("unknown command \"" + strCmd + "\" (see mkpackage --help)");
}
