# SPDX-License-Identifier: Apache-2.0
"""The slot boot decision held together (docs/slots.md, "The boot loader's
part"):
  - target/uboot/boot.cmd and its one line bootcmd.txt, run by a small
    interpreter of exactly the hush subset they use (U-Boot's setexpr and
    test semantics; anything else refused), against the model
    sim/bootsim.py decide() over a table of environments and boot outcomes;
  - bootsim's environment codec against real libubootenv (fw_setenv and
    fw_printenv on two plain files);
  - the virtual recorder's slot boots, with the real fw_setenv/fw_printenv
    inside it on the simulated NAND and NOR flash.
"""

import itertools
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import bootsim  # noqa: E402
import vreclib  # noqa: E402
from conftest import slot_build  # noqa: E402

UBOOT = os.path.join(ROOT, "target", "uboot")


# ----- a hush subset with U-Boot's commands ---------------------------------
class Refused(Exception):
    """A construct the interpreter does not know: the script left the subset."""


class Started(Exception):
    """slot_boot started a kernel: the boot loader is gone."""


KEYWORDS = ("if", "then", "else", "fi", "for", "in", "do", "done")
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
VAR = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
IFS = " \t\n"


def words(text):
    """Tokens of a script: ";" (also a line end) or a word, a list of parts
    (kind "lit" or "var", text, quoted)."""
    out, word, i = [], None, 0
    while i < len(text):
        c = text[i]
        if c in " \t\n;":
            if word is not None:
                out.append(word)
                word = None
            if c != " " and c != "\t":
                out.append(";")
            i += 1
        elif c == "#" and word is None and text[text.rfind("\n", 0, i) + 1:i].strip() == "":
            i = text.find("\n", i) if "\n" in text[i:] else len(text)  # a full-line comment
        elif c == '"':
            end = text.find('"', i + 1)
            if end < 0:
                raise Refused("unterminated quote")
            word = (word or []) + parts(text[i + 1:end], True)
            i = end + 1
        elif c == "$":
            m = VAR.match(text, i)
            if not m:
                raise Refused("expansion other than ${name} at %r" % text[i:i + 12])
            word = (word or []) + [("var", m.group(1), False)]
            i = m.end()
        elif c in "'`\\|&<>(){}!*?[]~#":
            raise Refused("character %r" % c)
        else:
            word = (word or []) + [("lit", c, False)]
            i += 1
    if word is not None:
        out.append(word)
    return out


def parts(text, quoted):
    out, at = [], 0
    if re.search(r"[`\\]", text) or "$" in VAR.sub("", text):
        raise Refused("quoted text %r" % text)
    for m in VAR.finditer(text):
        out += [("lit", text[at:m.start()], quoted), ("var", m.group(1), quoted)]
        at = m.end()
    return out + [("lit", text[at:], quoted)]


def keyword(tok):
    """The keyword a token is (unquoted literal only), else None."""
    if tok == ";" or any(k != "lit" or q for k, _, q in tok):
        return None
    text = "".join(t for _, t, _ in tok)
    return text if text in KEYWORDS else None


class Parser:
    """Commands: ("if", cond, then, else), ("for", name, words, body),
    ("cmd", words); a list is a list of commands."""

    def __init__(self, toks):
        self.toks, self.i = toks, 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def expect(self, kw):
        if self.peek() is None or keyword(self.peek()) != kw:
            raise Refused("expected %r" % kw)
        self.i += 1

    def sequence(self, ends):
        cmds = []
        while True:
            while self.peek() == ";":
                self.i += 1
            tok = self.peek()
            if tok is None:
                if ends:
                    raise Refused("missing %s" % "/".join(ends))
                return cmds
            if keyword(tok) in ends:
                return cmds
            cmds.append(self.command())
            if self.peek() not in (";", None):
                raise Refused("no separator after a command")

    def command(self):
        kw = keyword(self.peek())
        if kw == "if":
            self.i += 1
            cond = self.sequence(("then",))
            self.expect("then")
            then = self.sequence(("else", "fi"))
            other = []
            if keyword(self.peek()) == "else":
                self.i += 1
                other = self.sequence(("fi",))
            self.expect("fi")
            return ("if", cond, then, other)
        if kw == "for":
            self.i += 1
            name = self.peek()
            if name in (None, ";") or keyword(name) or any(k != "lit" or q for k, _, q in name) \
                    or not NAME.match("".join(t for _, t, _ in name)):
                raise Refused("for needs a name")
            self.i += 1
            self.expect("in")
            items = []
            while self.peek() not in (";", None):
                items.append(self.peek())
                self.i += 1
            while self.peek() == ";":
                self.i += 1
            self.expect("do")
            body = self.sequence(("done",))
            self.expect("done")
            return ("for", "".join(t for _, t, _ in name), items, body)
        if kw is not None:
            raise Refused("keyword %r out of place" % kw)
        argv = []
        while self.peek() not in (";", None):
            argv.append(self.peek())
            self.i += 1
        return ("cmd", argv)


def parse(text):
    return Parser(words(text)).sequence(())


def hex_arg(text):
    """setexpr's operand: simple_strtoul(s, NULL, 16)."""
    m = re.match(r"(?:0[xX])?([0-9a-fA-F]*)", text)
    return int(m.group(1) or "0", 16)


def dec_arg(text):
    """test's number: simple_strtol(s, NULL, 10)."""
    m = re.match(r"([-+]?)([0-9]*)", text)
    return int(m.group(2) or "0") * (-1 if m.group(1) == "-" else 1)


TESTS = {"=": lambda a, b: a == b, "!=": lambda a, b: a != b,
         "-eq": lambda a, b: dec_arg(a) == dec_arg(b), "-gt": lambda a, b: dec_arg(a) > dec_arg(b),
         "-lt": lambda a, b: dec_arg(a) < dec_arg(b)}


class Shell:
    """Runs a parsed script on an environment. Records every saveenv (the
    environment then) and every start of slot_boot (slot, bootargs); a slot
    in `loads` starts, any other returns with status 1."""

    def __init__(self, env, loads):
        self.env, self.local, self.loads = dict(env), {}, loads
        self.saved, self.starts = [], []

    def value(self, name):
        return self.local.get(name, self.env.get(name, ""))

    def expand(self, word):
        """Fields of a word: unquoted expansions split at blanks, as hush does."""
        fields, cur, has = [], "", False
        for kind, text, quoted in word:
            if kind == "lit" or quoted:
                cur += self.value(text) if kind == "var" else text
                has = True
                continue
            pieces = re.split("[%s]+" % IFS, self.value(text))
            for n, piece in enumerate(pieces):
                if n:
                    if has:
                        fields.append(cur)
                    cur, has = "", False
                if piece:
                    cur += piece
                    has = True
        return fields + ([cur] if has else [])

    def assign(self, name, value):
        if name in self.env:  # U-Boot's hush refuses a local of an environment variable's name
            raise Refused("local %s shadows an environment variable" % name)
        self.local[name] = value

    def block(self, cmds):
        status = 0
        for cmd in cmds:
            status = self.one(cmd)
        return status

    def one(self, cmd):
        if cmd[0] == "if":
            if self.block(cmd[1]) == 0:
                return self.block(cmd[2])
            return self.block(cmd[3])
        if cmd[0] == "for":
            status = 0
            for item in [f for w in cmd[2] for f in self.expand(w)]:
                self.assign(cmd[1], item)
                status = self.block(cmd[3])
            return status
        argv = [f for w in cmd[1] for f in self.expand(w)]
        return self.simple(argv, cmd[1])

    def simple(self, argv, raw):
        first = "".join(t for _, t, _ in raw[0]) if raw else ""
        if not argv:
            raise Refused("empty command")
        if len(raw) == 1 and "=" in first and NAME.match(first.split("=")[0]) and raw[0][0][0] == "lit":
            if len(argv) != 1:
                raise Refused("assignment of several fields")
            name, _, _ = argv[0].partition("=")
            self.assign(name, argv[0][len(name) + 1:])
            return 0
        name, args = argv[0], argv[1:]
        if name == "setenv" and args and NAME.match(args[0]):
            if len(args) == 1:
                self.env.pop(args[0], None)
            else:
                self.env[args[0]] = " ".join(args[1:])
            return 0
        if name == "saveenv" and not args:
            self.saved.append(dict(self.env))
            return 0
        if name == "setexpr" and len(args) == 4 and args[2] in ("+", "-") and NAME.match(args[0]):
            a, b = hex_arg(args[1]), hex_arg(args[3])
            self.env[args[0]] = "%x" % ((a + b if args[2] == "+" else a - b) % 2 ** 32)
            return 0
        if name == "test":
            if len(args) == 3 and args[1] in TESTS:
                return 0 if TESTS[args[1]](args[0], args[2]) else 1
            if len(args) == 2 and args[0] in ("-z", "-n"):
                return 0 if (args[1] == "") == (args[0] == "-z") else 1
            raise Refused("test %r" % args)
        if name == "run" and args == ["slot_boot"]:
            self.starts.append((self.env.get("slot"), self.env.get("bootargs")))
            if "slot_boot" in self.env and self.env.get("slot") in self.loads:
                raise Started()
            return 1
        if name == "echo":
            return 0
        raise Refused("command %r" % argv)


def run_script(tree, env, loads):
    """(slot started or None, [(slot, bootargs) started], [saved env])."""
    sh = Shell(env, loads)
    try:
        sh.block(tree)
        slot = None
    except Started:
        slot = sh.starts[-1][0]
    return slot, sh.starts, sh.saved


SCRIPTS = {"boot.cmd": open(os.path.join(UBOOT, "boot.cmd")).read(),
           "bootcmd.txt": open(os.path.join(UBOOT, "bootcmd.txt")).read()}


@pytest.mark.parametrize("snippet", [
    "echo a && echo b", "echo a || echo b", "echo $x", "echo 'q'", "echo `id`", "x=1 echo",
    "while test 1 = 1; do echo; done", "if test 1 = 1; then echo; elif test 1 = 2; then echo; fi",
    "if test 1 = 1; then echo; fi fi", "if test 1 = 1; then echo", "for x in a; echo; done",
    "setexpr x 2 * 3", "setexpr x 1", "test ! 1 = 1", "test 1 = 1 -o 1 = 2", "run bootcmd", "bootm",
    "echo a # trailing", "echo \"${x\"", "echo ${x:-y}",
])
def test_interpreter_refuses_what_it_does_not_know(snippet):
    with pytest.raises(Refused):
        run_script(parse(snippet), {}, ())


def test_interpreter_has_uboot_semantics():
    """setexpr is hexadecimal, test -gt decimal, unquoted expansions split,
    a local may not shadow the environment."""
    sh = Shell({"n": "10", "list": " A  B "}, ())
    sh.block(parse('setexpr m ${n} - 1; for w in ${list}; do x="${x}${w}."; done; y=${n}'))
    assert sh.env["m"] == "f" and sh.local["x"] == "A.B." and sh.local["y"] == "10"
    assert sh.block(parse("test 08 -gt 7")) == 0 and sh.block(parse('test "x" = "x "')) == 1
    with pytest.raises(Refused):
        sh.block(parse("n=1"))


def test_bootcmd_is_boot_cmd_on_one_line():
    made = subprocess.run([os.path.join(UBOOT, "make-bootcmd.sh")], check=True, capture_output=True, text=True)
    assert made.stdout == SCRIPTS["bootcmd.txt"], "regenerate: target/uboot/make-bootcmd.sh > target/uboot/bootcmd.txt"
    assert SCRIPTS["bootcmd.txt"].count("\n") == 1 and "'" not in SCRIPTS["bootcmd.txt"]


def test_bootscr_is_an_image_of_boot_cmd(tmp_path):
    out = tmp_path / "boot.scr"
    subprocess.run([os.path.join(UBOOT, "make-bootscr.sh"), str(out)], check=True, capture_output=True)
    data = out.read_bytes()
    assert data[:4] == b"\x27\x05\x19\x56" and data.endswith(SCRIPTS["boot.cmd"].encode())


BASE = {"slot_bootargs": "console=ttyS0,115200 root=/dev/mtdblock5", "slot_boot": "bootm ${loadaddr}",
        "bootdelay": "1"}
# Each order with extra variables of the stored environment (stale script
# variables, which are never saved).
ORDERS = [(None, {}), ("", {}), ("A B", {}), ("B A", {"slot": "A", "bootargs": "stale"}), ("A", {}),
          ("B", {"bootargs": "x"}), ("B B A", {}), ("a b", {}), ("x A y B A", {}), ("C\tB", {})]
COUNTS = [None, "", "0", "1", "2", "3", "9", "03", "10", "x", "-1", " 3"]
LOADS = [("A", "B"), ("A",), ("B",), ()]


def cases():
    for (order, extra), a, b in itertools.product(ORDERS, COUNTS, COUNTS):
        env = dict(BASE, **extra)
        for name, value in (("BOOT_ORDER", order), ("BOOT_A_LEFT", a), ("BOOT_B_LEFT", b)):
            if value is not None:
                env[name] = value
        yield env


@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_script_decides_as_the_model(script):
    """For every environment of the table and every boot outcome: the same
    slot, the same kernels tried with the slot on the command line, the same
    environment at each of the same number of saves."""
    tree = parse(SCRIPTS[script])
    wrong, total = [], 0
    for env in cases():
        for loads in LOADS:
            total += 1
            model = bootsim.decide(env, loads)
            slot, starts, saved = run_script(tree, env, loads)
            want_starts = [(s, BASE["slot_bootargs"] + " update.slot=" + s) for s in model.tried]
            if (slot, starts, saved) != (model.slot, want_starts, model.saved):
                wrong.append((env, loads, (slot, starts, saved), model))
    assert not wrong, "%d of %d differ, first: %r" % (len(wrong), total, wrong[0])


# The contract itself, row by row: (case, stored counts and order, loads,
# slot started, tried, counts saved last).
CONTRACT = [
    ("factory", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"}, None, "A", ["A"], ("2", "3")),
    ("new slot first", {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"}, None, "B", ["B"], ("3", "2")),
    ("new slot used up", {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "0"}, None, "A", ["A"], ("2", "0")),
    ("both used up: reset", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "0", "BOOT_B_LEFT": "0"}, None, "A", ["A"],
     ("2", "3")),
    ("order's one slot used up: reset", {"BOOT_ORDER": "B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "0"}, None, "B",
     ["B"], ("3", "2")),
    ("empty environment", {}, None, "A", ["A"], ("2", "3")),
    ("junk order", {"BOOT_ORDER": "C,D", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "1"}, None, "A", ["A"], ("0", "1")),
    ("odd count is 0, kept", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "x", "BOOT_B_LEFT": "2"}, None, "B", ["B"],
     ("x", "1")),
    ("two digits are 0", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "10", "BOOT_B_LEFT": "03"}, None, "A", ["A"],
     ("2", "3")),
    ("kernel A fails", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"}, ("B",), "B", ["A", "B"],
     ("2", "2")),
    ("nothing starts", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "0"}, (), None, ["A"], ("0", "0")),
]


@pytest.mark.parametrize("case,env,loads,slot,tried,counts", CONTRACT, ids=[c[0] for c in CONTRACT])
def test_model_follows_the_contract(case, env, loads, slot, tried, counts):
    d = bootsim.decide(dict(env, slot="B", bootargs="old"), loads)
    assert (d.slot, d.tried, len(d.saved)) == (slot, tried, len(tried)), case
    assert (d.env["BOOT_A_LEFT"], d.env["BOOT_B_LEFT"]) == counts, case
    assert "slot" not in d.env and "bootargs" not in d.env and d.env.get("BOOT_ORDER") == env.get("BOOT_ORDER")


# ----- the codec against libubootenv -----------------------------------------
ENV_SIZE = 0x4000


class Files:
    """Two plain files as the two copies, in the shape bootsim's flash
    functions take (libubootenv's counter flags, as on NAND)."""
    flash = "file"

    def __init__(self, tmp_path):
        self.paths = [str(tmp_path / "env0"), str(tmp_path / "env1")]
        for p in self.paths:
            with open(p, "wb") as f:
                f.write(b"\xff" * ENV_SIZE)
        self.rows = [{"mtd": i, "env_size": ENV_SIZE, "sector_size": ENV_SIZE, "sectors": 1} for i in (0, 1)]
        self.config = str(tmp_path / "fw_env.config")
        with open(self.config, "w") as f:
            f.write("".join("%s 0x0 0x%x\n" % (p, ENV_SIZE) for p in self.paths))
        self.default = str(tmp_path / "default.env")
        open(self.default, "w").close()

    def read_flash(self, mtd, offset, length):
        with open(self.paths[mtd], "rb") as f:
            f.seek(offset)
            return f.read(length)

    def write_flash(self, mtd, data, offset=0):
        with open(self.paths[mtd], "r+b") as f:
            f.seek(offset)
            f.write(data)

    def erase_flash(self, mtd, offset, length):
        self.write_flash(mtd, b"\xff" * length, offset)

    def is_bad(self, mtd, block):
        return False

    def fw(self, tool, *args):
        res = subprocess.run(["/usr/bin/" + tool, "-c", self.config, "-f", self.default, *args],
                             capture_output=True, text=True)
        assert res.returncode == 0, res
        return res.stdout

    def printenv(self):
        return dict(line.split("=", 1) for line in self.fw("fw_printenv").splitlines())


@pytest.fixture
def files(tmp_path):
    return Files(tmp_path)


def test_libubootenv_writes_what_bootsim_reads(files):
    """From blank copies on, every store of fw_setenv: bootsim reads its
    environment, and the flags count up in the copy written."""
    steps = [("BOOT_ORDER", "A B"), ("BOOT_A_LEFT", "3"), ("BOOT_B_LEFT", "3"), ("slot_bootargs", "console=ttyS0 a=b"),
             ("BOOT_ORDER", "B A"), ("BOOT_A_LEFT",)]
    for n, step in enumerate(steps):
        files.fw("fw_setenv", *step)
        copies = bootsim.read_copies(files, files.rows)
        cur = bootsim.current(copies)
        assert copies[cur].vars == files.printenv(), step
        assert copies[cur].flag == n and (n == 0 or copies[1 - cur].flag == n - 1)
    assert files.printenv() == {"BOOT_ORDER": "B A", "BOOT_B_LEFT": "3", "slot_bootargs": "console=ttyS0 a=b"}


@pytest.mark.parametrize("flags,written,flag", [((0, 1), 0, 2), ((1, 0), 1, 2), ((5, 5), 1, 6),
                                                ((255, 254), 1, 0), ((255, 0), 0, 1), ((None, 7), 0, 8)])
def test_bootsim_writes_what_libubootenv_reads(files, flags, written, flag):
    """bootsim's saveenv into a copy pair of given flags (None: blank): the
    copy not current gets current's flag + 1, and fw_printenv prints it,
    across the wrap from 255 to 0."""
    for i, f in enumerate(flags):
        if f is not None:
            files.write_flash(i, bootsim.pack({"old": str(i)}, ENV_SIZE, f))
    env = {"BOOT_ORDER": "B A", "BOOT_B_LEFT": "2", "x": "a=b c"}
    assert bootsim.store(files, files.rows, env) == written
    copies = bootsim.read_copies(files, files.rows)
    assert copies[written].flag == flag and bootsim.current(copies) == written
    assert files.printenv() == env


@pytest.mark.parametrize("damage", ["torn", "blank"])
def test_damaged_current_copy_falls_back_in_both(files, damage):
    """A current copy with a bad CRC (a cut save, an erased copy): both
    readers take the other copy; both copies bad: bootsim has none."""
    files.fw("fw_setenv", "BOOT_ORDER", "A B")
    files.fw("fw_setenv", "BOOT_ORDER", "B A")
    cur = bootsim.current(bootsim.read_copies(files, files.rows))
    if damage == "torn":
        files.write_flash(cur, b"\0" * 100, 200)
    else:
        files.erase_flash(cur, 0, ENV_SIZE)
    assert files.printenv() == {"BOOT_ORDER": "A B"}
    assert bootsim.load(files, files.rows) == {"BOOT_ORDER": "A B"}
    files.erase_flash(1 - cur, 0, ENV_SIZE)
    assert bootsim.load(files, files.rows) is None


# ----- the virtual recorder's slot boots ---------------------------------------
FW = open("/usr/bin/fw_printenv", "rb").read()
TOOLS = {"/usr/bin/fw_printenv": FW, "/usr/bin/fw_setenv": FW}  # the host's; its library is mounted
FW_ENV_CONFIG = {13: "/dev/mtd2 0x0 0x20000 0x20000 4\n/dev/mtd7 0x0 0x20000 0x20000 4\n",
                 14: "/dev/mtd2 0x0 0x10000 0x40000 1\n/dev/mtd7 0x0 0x10000 0x40000 1\n"}


@pytest.fixture
def slot_recorder(recorder, build_dir):
    """recorder() of a slot build's layouts, with fw_printenv and fw_setenv:
    the recorder's tables are those of the slot build beside the build under
    test, the only one with layouts 13 and 14."""
    ab = slot_build(build_dir)
    return lambda **kw: recorder(files=TOOLS, build_dir=ab, **kw)


def printenv(rec):
    res = rec.run(["/usr/bin/fw_printenv"], check=True)
    return dict(line.split("=", 1) for line in res.stdout.splitlines())


def setenv(rec, **values):
    """One store of fw_setenv inside the recorder, as the tool's switch makes."""
    script = "".join("%s=%s\n" % kv for kv in values.items())
    rec.run("printf '%%s' '%s' > /tmp/s && /usr/bin/fw_setenv -s /tmp/s" % script, check=True)


@pytest.mark.parametrize("layout", [13, 14])
def test_slot_recorder_starts_from_the_factory(slot_recorder, layout):
    rec = slot_recorder(layout=layout, slot="A")
    res = rec.run("cat /proc/cmdline /etc/fw_env.config; grep _b /proc/mtd", check=True)
    lines = res.stdout.splitlines()
    assert lines[0].endswith(" update.slot=A") and lines[0].count("update.slot") == 1
    assert "\n".join(lines[1:3]) + "\n" == FW_ENV_CONFIG[layout]
    assert lines[3].startswith('mtd9: ') and lines[3].endswith('"kernel_b"') and '"program_b"' in lines[4]
    factory = {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"}
    assert printenv(rec) == factory == rec.boot_env()
    assert [(c.valid, c.flag) for c in rec.boot_env_copies()] == [(True, 1), (True, 0)]


@pytest.mark.parametrize("layout", [13, 14])
@pytest.mark.parametrize("confirmed", [False, True], ids=["unconfirmed", "confirmed"])
def test_new_slot_is_kept_only_when_confirmed(slot_recorder, layout, confirmed):
    """After a switch to B (as the tool stores it, through libubootenv), B
    boots with its attempts; unconfirmed it is abandoned after three boots
    and A comes back; confirmed after each boot (-mark-good) it stays. After
    each boot fw_printenv reads what the boot loader saved, on NAND's counter
    and NOR's active/obsolete flags alike."""
    rec = slot_recorder(layout=layout, slot="A")
    setenv(rec, BOOT_ORDER="B A", BOOT_B_LEFT="3")
    boots = []
    for _ in range(4):
        boots.append(rec.reboot())
        assert printenv(rec) == rec.boot_env()
        if confirmed and boots[-1] == "B":
            setenv(rec, BOOT_B_LEFT="3")
    assert boots == (["B"] * 4 if confirmed else ["B", "B", "B", "A"])
    assert rec.run("cat /proc/cmdline").stdout.strip().endswith(" update.slot=" + boots[-1])
    want = {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"} if confirmed else \
        {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "2", "BOOT_B_LEFT": "0"}
    assert rec.boot_env() == want
    copies = rec.boot_env_copies()
    flags = sorted(c.flag for c in copies)
    assert all(c.valid for c in copies) and (flags == [0, 1] if layout == 14 else flags[1] == flags[0] + 1)


def test_blank_board_boots_after_the_reset(slot_recorder):
    """No slot given: blank copies, no slot; the first boot is the reset."""
    rec = slot_recorder(layout=14)
    assert rec.boot_env() is None and "update.slot" not in rec.run(["cat", "/proc/cmdline"]).stdout
    assert rec.reboot() == "A"
    assert printenv(rec) == rec.boot_env() == {"BOOT_A_LEFT": "2", "BOOT_B_LEFT": "3"}


def test_failed_starts_and_the_reset(slot_recorder):
    """A kernel that does not start: the next slot, each try saved; none
    starts: no slot on the command line; both used up: the reset."""
    rec = slot_recorder(layout=13, slot="A")
    flag = rec.boot_env_copies()[0].flag
    assert rec.reboot(loads=("B",)) == "B" and rec.boots[-1].tried == ["A", "B"]
    assert max(c.flag for c in rec.boot_env_copies()) == flag + 2
    assert [rec.reboot(loads=()) for _ in range(2)] == [None, None]
    assert "update.slot" not in rec.run(["cat", "/proc/cmdline"]).stdout
    assert printenv(rec) == {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "0", "BOOT_B_LEFT": "0"}
    assert rec.reboot() == "A" and rec.boot_env() == {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "2", "BOOT_B_LEFT": "3"}


def test_nand_copy_skips_a_bad_block(slot_recorder):
    """A bad first block of mtd2: its copy lives in the next good block, for
    the boot loader's saves and libubootenv's alike."""
    rec = slot_recorder(layout=13, slot="A")
    rec.add_fault("bad", 2, 0)
    assert rec.boot_env() == printenv(rec) == {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"}
    assert rec.reboot() == "A"
    assert bootsim.unpack(rec.read_flash(2, 0x20000, 0x20000)).vars == rec.boot_env() == printenv(rec)
    setenv(rec, BOOT_ORDER="B A")
    assert rec.boot_env() == {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "2", "BOOT_B_LEFT": "3"}
    assert rec.reboot() == "B"
