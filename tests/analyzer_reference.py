"""The analyzer's rules in plain Python, stage by stage, for the native
analyzer to be held to: Python's own `re`, `str.lower`, `unicodedata` and
PyStemmer's `stemWord`."""

import itertools
import re
import unicodedata

DEFAULT_PATTERN = r"[^\W_]+"

# The analyzer's tables hold Unicode 15.1.0, from Python 3.13's database
# (tools/gen_unicode_tables.py), whatever Python runs it. An older Python's
# `re` and `str.lower` know an older Unicode, where the code points assigned
# since are unassigned (no letters, no case): under such a Python, they are
# no reference for those, and the tests leave out every code point the
# running database does not assign.
TABLES_UNICODE = "15.1.0"
SAME_UNICODE = unicodedata.unidata_version == TABLES_UNICODE


def known(ch):
    """Whether the running Python is a reference for the code point `ch`:
    every one when its database is the tables' version, else those it
    assigns."""
    return SAME_UNICODE or unicodedata.category(ch) != "Cn"


def known_text(text):
    """`text` with every code point the running Python is no reference for
    replaced by a space, which separates tokens under either Unicode."""
    return text if SAME_UNICODE else "".join(c if known(c) else " " for c in text)

# A token character is CJK when its Unicode name starts with one of these.
CJK_PREFIXES = (
    "CJK UNIFIED IDEOGRAPH", "CJK COMPATIBILITY IDEOGRAPH", "IDEOGRAPHIC ITERATION MARK",
    "IDEOGRAPHIC CLOSING MARK", "IDEOGRAPHIC NUMBER ZERO", "HANGZHOU NUMERAL",
    "HIRAGANA", "KATAKANA", "HALFWIDTH KATAKANA", "VERTICAL KANA REPEAT", "HENTAIGANA",
    "HANGUL", "HALFWIDTH HANGUL",
)


def is_cjk(ch):
    return ch.isalnum() and unicodedata.name(ch, "").startswith(CJK_PREFIXES)


def cjk_pieces(token):
    """Runs of CJK characters as overlapping bigrams (a lone one as itself),
    every other run whole."""
    pieces = []
    for cjk, run in itertools.groupby(token, key=is_cjk):
        run = "".join(run)
        if not cjk or len(run) == 1:
            pieces.append(run)
        else:
            pieces.extend(run[i:i + 2] for i in range(len(run) - 1))
    return pieces


class Reference:
    def __init__(self, *, lower=True, pattern=None, cjk_bigrams=True, stopwords="english", stemmer="english",
                 min_length=1, max_length=None, english=()):
        self.lower = lower
        self.pattern = re.compile(pattern if pattern is not None else DEFAULT_PATTERN)
        self.cjk_bigrams = cjk_bigrams
        if stopwords is None:
            self.stopwords = frozenset()
        elif stopwords == "english":
            self.stopwords = frozenset(english)
        else:
            self.stopwords = frozenset(stopwords)
        self.stem = None
        if stemmer is not None:
            import Stemmer
            self.stem = Stemmer.Stemmer(stemmer).stemWord
        self.min_length = min_length
        self.max_length = max_length

    def tokens(self, text):
        out = []
        for match in self.pattern.finditer(text):
            token = match.group(0)
            if not token:
                continue
            for piece in (cjk_pieces(token) if self.cjk_bigrams else [token]):
                if self.lower:
                    piece = piece.lower()
                if len(piece) < self.min_length:
                    continue
                if self.max_length is not None and len(piece) > self.max_length:
                    continue
                if piece in self.stopwords:
                    continue
                out.append(self.stem(piece) if self.stem else piece)
        return out

    def __call__(self, texts):
        return [self.tokens(t) for t in texts]
