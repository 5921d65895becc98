"""The SQL Server statements the model store's clients send, run on SQLite.

Each TDS session owns one SQLite connection. A logical transaction (BEGIN TRAN) takes SQLite's
write lock only at its first write, so reads always see the latest committed data and never
another session's uncommitted rows, as SQL Server's read-committed level promises.
"""

import re
import sqlite3

from ..constants import DATABASE
from . import tds

SCHEMA = "dbo"
LOCK_TIMEOUT = 10.0
# Each token costs about a hundred bytes of memory: this bounds what one batch can take.
MAX_TOKENS = 100_000

TABLES = (
    ("Model_CFG", "CREATE TABLE IF NOT EXISTS Model_CFG (model_id INT, Model_info NVARCHAR)"),
    (
        "model_version",
        "CREATE TABLE IF NOT EXISTS model_version "
        "(model_id INT, version NVARCHAR(100), Model_info NVARCHAR)",
    ),
)

SUPPORTED = (
    "This server supports SELECT, INSERT, UPDATE, DELETE, CREATE TABLE, "
    "IF OBJECT_ID(...) IS [NOT] NULL, SET, USE and BEGIN/COMMIT/ROLLBACK TRAN."
)


class SqlError(Exception):
    def __init__(self, number, message, severity=16):
        super().__init__(number, message)
        self.number = number
        self.message = message
        self.severity = severity


def syntax_error(near, extra=""):
    text = "Incorrect syntax near '%s'." % near
    return SqlError(102, text + (" " + extra if extra else ""), severity=15)


def connect(path):
    conn = sqlite3.connect(
        path, timeout=LOCK_TIMEOUT, isolation_level=None, check_same_thread=False
    )
    return conn


def prepare_database(path):
    """Create the database file in WAL mode (readers never wait for a writer) with both tables."""
    conn = connect(path)
    try:
        conn.execute("PRAGMA journal_mode=WAL")
        for _name, ddl in TABLES:
            conn.execute(ddl)
    finally:
        conn.close()


# ---- tokens

_TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>--[^\n]*|/\*.*?\*/)
  | (?P<quoted>[Nn]?'|\[|")
  | (?P<hex>0[xX][0-9A-Fa-f]*)
  | (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
  | (?P<var>@@?[^\W\d]\w*)
  | (?P<ident>[^\W\d][\w@$#]*|\#[\w@$#]+)
  | (?P<op><>|!=|<=|>=|!<|!>|\|\||.)
""",
    re.VERBOSE | re.DOTALL,
)


class Token:
    __slots__ = ("kind", "text", "value")

    def __init__(self, kind, text, value):
        self.kind = kind
        self.text = text
        self.value = value

    @property
    def upper(self):
        return self.value.upper() if self.kind == "ident" else None

    def is_name(self):
        return self.kind in ("ident", "qident")

    def __repr__(self):
        return "Token(%s, %r)" % (self.kind, self.text)


# A quoted literal or name ends at its closing character; inside, that character is doubled.
_CLOSE = {"'": "'", "[": "]", '"': '"'}
_CLOSE_RUN = {close: re.compile(re.escape(close) + "+") for close in _CLOSE.values()}


def _closing(text, pos, close):
    """The index just past the character that closes a literal whose body starts at pos.

    The first run of closing characters of odd length ends it: the others are doubled ones.
    Scanning runs, not characters, keeps a megabyte literal from costing the regular
    expression engine a backtracking frame per character. -1 when the literal never ends.
    """
    runs = _CLOSE_RUN[close]
    while True:
        match = runs.search(text, pos)
        if match is None:
            return -1
        if (match.end() - match.start()) % 2:
            return match.end()
        pos = match.end()


def tokenize(text, max_tokens=None):
    tokens: list[Token] = []
    pos = 0
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        assert match is not None  # "op" takes any one character
        kind = match.lastgroup
        start = match.start()
        pos = match.end()
        if kind in ("ws", "comment"):
            continue
        if max_tokens is not None and len(tokens) >= max_tokens:
            raise SqlError(
                8623,
                "The query processor ran out of internal resources and could "
                "not produce a query plan: the batch has more than %d tokens, the "
                "most the model-store server takes." % max_tokens,
            )
        if kind == "quoted":
            opening = match.group()
            close = _CLOSE[opening[-1]]
            end = _closing(text, pos, close)
            if end < 0:
                raise SqlError(
                    105,
                    "Unclosed quotation mark after the character string '%s'."
                    % text[pos : pos + tds.MAX_MESSAGE_CHARS],
                    severity=15,
                )
            piece = text[start:end]
            body = text[pos : end - 1].replace(close * 2, close)
            tokens.append(Token("str" if close == "'" else "qident", piece, body))
            pos = end
            continue
        piece = match.group()
        if kind == "op" and text.startswith("/*", pos - 1):
            raise SqlError(113, "Missing end comment mark '*/'.", severity=15)
        tokens.append(Token(kind, piece, piece))
    return tokens


# ---- statements

_SPLIT_ALWAYS = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "USE",
    "CREATE",
    "INSERT",
    "UPDATE",
    "DELETE",
    "IF",
    "DROP",
    "ALTER",
    "EXEC",
    "EXECUTE",
    "DECLARE",
    "PRINT",
    "TRUNCATE",
}
_SELECT_ENDS = {"UPDATE", "DELETE", "SET", "USE", "BEGIN", "COMMIT", "ROLLBACK", "CREATE"}


def split_statements(tokens):
    """Split a batch at ';' and where a new statement plainly starts (T-SQL needs no ';')."""
    statements: list[list[Token]] = []
    cur: list[Token] = []
    head = None  # keyword that decides where the current statement can end
    depth = 0
    seen_values = False
    if_pending = False  # IF condition read, its statement not started yet

    def flush():
        if cur:
            statements.append(list(cur))
        del cur[:]

    for tok in tokens:
        word = tok.upper
        if tok.kind == "op" and tok.text == ";" and depth == 0:
            flush()
            head, seen_values, if_pending = None, False, False
            continue
        if cur and depth == 0 and word is not None and not if_pending:
            split = (
                word in _SPLIT_ALWAYS
                or (word == "SET" and head != "UPDATE")
                or (
                    word == "SELECT"
                    and (head in _SELECT_ENDS or (head == "INSERT" and seen_values))
                )
            )
            if head == "IF" and word in ("NULL", "NOT", "IS"):
                split = False
            if split:
                flush()
                head, seen_values = None, False
        if head is None or if_pending:
            if if_pending:
                if_pending = False
            head = word
        if tok.kind == "op" and tok.text == "(":
            depth += 1
        elif tok.kind == "op" and tok.text == ")":
            depth = max(0, depth - 1)
        elif word == "VALUES" and depth == 0:
            seen_values = True
        elif word == "NULL" and depth == 0 and head == "IF":
            if_pending = True
        cur.append(tok)
    flush()
    return statements


def _q(name):
    return "`" + name.replace("`", "``") + "`"


class Translation:
    """A statement rewritten for SQLite, with the object names as the client wrote them."""

    def __init__(self, text, written, is_write):
        self.text = text
        self.written = written
        self.is_write = is_write


def _is_dot(tok):
    return tok.kind == "op" and tok.text == "."


def _name_chain(tokens, i):
    """Read a dotted name at i: returns (parts, next index); '..' yields an empty part."""
    parts = [tokens[i].value]
    j = i + 1
    while j + 1 < len(tokens) and _is_dot(tokens[j]):
        nxt = tokens[j + 1]
        if nxt.is_name():
            parts.append(nxt.value)
            j += 2
        elif _is_dot(nxt) and j + 2 < len(tokens) and tokens[j + 2].is_name():
            parts.extend(["", tokens[j + 2].value])
            j += 3
        else:
            break
    return parts, j


def resolve_name(parts):
    """Drop the database and schema from a multi-part name; other databases are unknown."""
    written = ".".join(parts)
    if len(parts) >= 2 and parts[0].lower() == SCHEMA:
        return parts[1:]
    if len(parts) >= 3:
        if parts[0].lower() == DATABASE and parts[1].lower() in (SCHEMA, ""):
            return parts[2:]
        raise SqlError(208, "Invalid object name '%s'." % written)
    return parts


class Translator:
    def __init__(self, session_vars):
        self.vars = session_vars

    def translate(self, tokens):
        written = {}
        out = []
        limit = None
        i = 0
        first = tokens[0].upper if tokens else None
        while i < len(tokens):
            tok = tokens[i]
            word = tok.upper
            if tok.is_name() and not (i > 0 and _is_dot(tokens[i - 1])):
                parts, j = _name_chain(tokens, i)
                if len(parts) > 1 or tok.kind == "qident":
                    if len(parts) > 1:
                        resolved = resolve_name(parts)
                        written[resolved[-1].lower()] = ".".join(parts)
                    else:
                        resolved = parts
                    out.append(".".join(_q(p) for p in resolved))
                    i = j
                    continue
            if word == "TOP" and first == "SELECT" and limit is None and i in (1, 2):
                limit, i = self._top(tokens, i)
                continue
            if (
                tok.kind == "op"
                and tok.text == "("
                and i + 2 < len(tokens)
                and i > 0
                and tokens[i - 1].kind == "ident"
                and tokens[i + 1].upper == "MAX"
                and tokens[i + 2].text == ")"
            ):
                i += 3  # NVARCHAR(MAX): SQLite takes the bare type name
                continue
            out.append(self._token(tok))
            i += 1
        text = " ".join(out)
        if limit is not None:
            text += " LIMIT " + limit
        return Translation(text, written, first in _WRITES)

    def _top(self, tokens, i):
        j = i + 1
        paren = j < len(tokens) and tokens[j].text == "("
        if paren:
            j += 1
        if j >= len(tokens) or tokens[j].kind != "num":
            raise syntax_error("TOP")
        count = tokens[j].text
        j += 1
        if paren:
            if j >= len(tokens) or tokens[j].text != ")":
                raise syntax_error(count)
            j += 1
        return count, j

    def _token(self, tok):
        if tok.kind == "str":
            # SQLite quotes as T-SQL does: the literal as written, less any N prefix.
            return tok.text if tok.text[0] == "'" else tok.text[1:]
        if tok.kind == "hex":
            digits = tok.text[2:]
            if len(digits) % 2:
                digits = "0" + digits
            return "X'" + digits + "'"
        if tok.kind == "var":
            name = tok.text.upper()
            if name in self.vars:
                return self.vars[name]()
            raise SqlError(137, 'Must declare the scalar variable "%s".' % tok.text, severity=15)
        if tok.kind == "op" and tok.text in ("?", "$", ":"):
            raise syntax_error(tok.text)
        return tok.text


_WRITES = {"INSERT", "UPDATE", "DELETE", "CREATE"}


def _sqlite_error(exc, translation, tokens):
    """Map a SQLite error to SQL Server's number and wording."""
    text = str(exc)
    written = translation.written if translation else {}

    def as_written(name):
        return written.get(name.lower(), name)

    match = re.match(r"no such table: (?:main\.)?(.+)", text)
    if match:
        return SqlError(208, "Invalid object name '%s'." % as_written(match.group(1)))
    match = re.match(r"no such column: (.+)", text)
    if match:
        return SqlError(207, "Invalid column name '%s'." % match.group(1).split(".")[-1])
    match = re.match(r'near "(.*)": syntax error', text, re.DOTALL)
    if match:
        return syntax_error(match.group(1))
    match = re.match(r'unrecognized token: "(.*)"', text, re.DOTALL)
    if match:
        return syntax_error(match.group(1))
    if text.startswith("incomplete input"):
        return syntax_error(tokens[-1].text if tokens else "")
    match = re.match(r"table (\S+) already exists", text)
    if match:
        return SqlError(
            2714,
            "There is already an object named '%s' in the database." % as_written(match.group(1)),
        )
    match = re.match(r"no such function: (.+)", text)
    if match:
        return SqlError(
            195, "'%s' is not a recognized built-in function name." % match.group(1), severity=15
        )
    match = re.match(r"unknown database (.+)", text)
    if match:
        return SqlError(208, "Invalid object name '%s'." % match.group(1))
    if "database is locked" in text or "database table is locked" in text:
        return SqlError(1222, "Lock request time out period exceeded.")
    match = re.match(r"NOT NULL constraint failed: (\w+)\.(\w+)", text)
    if match:
        return SqlError(
            515,
            "Cannot insert the value NULL into column '%s', table '%s.%s.%s'; "
            "column does not allow nulls. INSERT fails."
            % (match.group(2), DATABASE, SCHEMA, match.group(1)),
        )
    match = re.match(r"UNIQUE constraint failed: (\w+)\.", text)
    if match:
        return SqlError(
            2627,
            "Violation of UNIQUE KEY constraint. Cannot insert duplicate key "
            "in object '%s.%s'." % (SCHEMA, match.group(1)),
            severity=14,
        )
    if "values were supplied" in text or re.search(r"\d+ values for \d+ columns", text):
        return SqlError(
            213, "Column name or number of supplied values does not match table definition."
        )
    if "bindings" in text:
        return syntax_error("?")
    return SqlError(
        102, "The model-store server could not run this statement: %s" % text, severity=15
    )


class Session:
    """One client's view of the database: its SQLite connection and transaction nesting."""

    def __init__(self, path, max_tokens=MAX_TOKENS):
        self.conn = connect(path)
        self.max_tokens = max_tokens
        self.trancount = 0
        self._descriptor = 0
        self.translator = Translator(
            {
                "@@TRANCOUNT": lambda: str(self.trancount),
                "@@SPID": lambda: str(tds.SPID),
                "@@VERSION": lambda: "'Kelvane model-store server (TDS 7.4 on SQLite)'",
            }
        )

    def close(self):
        try:
            if self.conn.in_transaction:
                self.conn.rollback()
        finally:
            self.conn.close()

    # -- transactions

    def begin(self):
        self.trancount += 1

    def commit(self):
        if self.trancount == 0:
            raise SqlError(
                3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."
            )
        self.trancount -= 1
        if self.trancount == 0 and self.conn.in_transaction:
            self.conn.execute("COMMIT")

    def rollback(self):
        if self.trancount == 0:
            raise SqlError(
                3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION."
            )
        self.trancount = 0
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")

    def _descriptor_bytes(self):
        return self._descriptor.to_bytes(8, "little")

    def trans_mgr(self, request, begin_new):
        """A Transaction Manager request (pytds without autocommit): tokens of the reply."""
        out = []
        try:
            if request == tds.TM_BEGIN:
                self.begin()
                self._descriptor += 1
                out.append(tds.env_begin_tran(self._descriptor_bytes()))
            elif request in (tds.TM_COMMIT, tds.TM_ROLLBACK):
                if request == tds.TM_COMMIT:
                    self.commit()
                    out.append(tds.env_end_tran(9, self._descriptor_bytes()))
                else:
                    self.rollback()
                    out.append(tds.env_end_tran(10, self._descriptor_bytes()))
                if begin_new:
                    self.begin()
                    self._descriptor += 1
                    out.append(tds.env_begin_tran(self._descriptor_bytes()))
            else:
                raise SqlError(
                    102,
                    "Transaction Manager request %d is not supported by the "
                    "model-store server." % request,
                    severity=15,
                )
        except SqlError as exc:
            return tds.error(exc.number, exc.message, exc.severity) + tds.done(tds.DONE_ERROR)
        except sqlite3.Error as exc:
            err = _sqlite_error(exc, None, [])
            return tds.error(err.number, err.message, err.severity) + tds.done(tds.DONE_ERROR)
        out.append(tds.done())
        return b"".join(out)

    # -- batches

    def run_batch(self, text):
        """Run one SQL batch; returns the reply's token stream."""
        results = []  # (tokens before the DONE, DONE status, command, row count)
        try:
            for stmt in split_statements(tokenize(text, self.max_tokens)):
                result = self._statement(stmt)
                if result is not None:
                    results.append(result)
        except SqlError as exc:
            results.append((tds.error(exc.number, exc.message, exc.severity), tds.DONE_ERROR, 0, 0))
        if not results:
            return tds.done()
        out = []
        for index, (body, status, cmd, count) in enumerate(results):
            if index < len(results) - 1:
                status |= tds.DONE_MORE
            out.append(body)
            out.append(tds.done(status, cmd, count))
        return b"".join(out)

    def _statement(self, tokens):
        word = tokens[0].upper
        if word == "SET":
            return None
        if word == "USE":
            return self._use(tokens)
        if word in ("BEGIN", "COMMIT", "ROLLBACK"):
            return self._transaction(word, tokens)
        if word == "IF":
            return self._if(tokens)
        if word in ("SELECT", "WITH", "INSERT", "UPDATE", "DELETE") or (
            word == "CREATE" and len(tokens) > 1 and tokens[1].upper == "TABLE"
        ):
            return self._run(tokens)
        raise syntax_error(tokens[0].text, SUPPORTED)

    def _use(self, tokens):
        if len(tokens) != 2 or not tokens[1].is_name():
            raise syntax_error(tokens[-1].text)
        name = tokens[1].value
        if name.lower() != DATABASE:
            raise SqlError(
                911,
                "Database '%s' does not exist. Make sure that the name is "
                "entered correctly." % name,
            )
        body = tds.env_database(DATABASE, DATABASE) + tds.info(
            5701, "Changed database context to '%s'." % DATABASE
        )
        return body, tds.DONE_FINAL, 0, 0

    def _transaction(self, word, tokens):
        rest = tokens[1:]
        if (
            rest
            and rest[0].upper in ("TRAN", "TRANSACTION")
            or (rest and word != "BEGIN" and rest[0].upper == "WORK")
        ):
            rest = rest[1:]
        elif word == "BEGIN":
            raise syntax_error(tokens[-1].text, SUPPORTED)
        if len(rest) > 1 or (rest and not rest[0].is_name()):
            raise syntax_error(rest[-1].text)
        if word == "BEGIN":
            self.begin()
        elif word == "COMMIT":
            self.commit()
        else:
            self.rollback()
        return b"", tds.DONE_FINAL, 0, 0

    def _if(self, tokens):
        # IF OBJECT_ID(N'name'[, N'U']) IS [NOT] NULL <statement>: what `init` sends, and a
        # form a real server runs too.
        t = tokens
        ok = len(t) >= 7 and t[1].upper == "OBJECT_ID" and t[2].text == "(" and t[3].kind == "str"
        j = 4
        if ok and t[j].text == ",":
            ok = j + 1 < len(t) and t[j + 1].kind == "str"
            j += 2
        ok = ok and j < len(t) and t[j].text == ")" and j + 1 < len(t) and t[j + 1].upper == "IS"
        j += 2
        negate = ok and j < len(t) and t[j].upper == "NOT"
        if negate:
            j += 1
        ok = ok and j < len(t) and t[j].upper == "NULL" and j + 1 < len(t)
        if not ok:
            raise syntax_error(t[min(len(t) - 1, j)].text, SUPPORTED)
        body = t[j + 1 :]
        exists = self._object_exists(t[3].value)
        if exists == negate:
            return self._statement(body)
        return b"", tds.DONE_FINAL, 0, 0

    def _object_exists(self, name):
        try:
            parts, _ = _name_chain(tokenize(name), 0)
            parts = resolve_name(parts)
        except (SqlError, IndexError, AttributeError):
            return False
        if len(parts) != 1:
            return False
        row = self.conn.execute(
            "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? "
            "COLLATE NOCASE",
            (parts[0],),
        ).fetchone()
        return row is not None

    def _run(self, tokens):
        translation = None
        opened = False
        try:
            translation = self.translator.translate(tokens)
            if translation.is_write and self.trancount and not self.conn.in_transaction:
                # The write lock first, then the reads: no snapshot can go stale under us.
                self.conn.execute("BEGIN IMMEDIATE")
                opened = True
            try:
                cursor = self.conn.execute(translation.text)
            except (sqlite3.Error, sqlite3.Warning):
                if opened and self.conn.in_transaction:
                    self.conn.execute("ROLLBACK")  # holds nothing yet: release the write lock
                raise
            if cursor.description is not None:
                rows = cursor.fetchall()
                names = [d[0] for d in cursor.description]
                return tds.result_set(names, rows), tds.DONE_COUNT, tds.CMD_SELECT, len(rows)
            cmd = {
                "INSERT": tds.CMD_INSERT,
                "UPDATE": tds.CMD_UPDATE,
                "DELETE": tds.CMD_DELETE,
            }.get(tokens[0].upper)
            if cmd is None:
                return b"", tds.DONE_FINAL, 0, 0
            return b"", tds.DONE_COUNT, cmd, max(cursor.rowcount, 0)
        except (sqlite3.Error, sqlite3.Warning) as exc:  # 3.9 raises Warning for two statements
            raise _sqlite_error(exc, translation, tokens) from None
