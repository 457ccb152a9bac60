"""Plain-Python model of quorvex, used as the oracle in the tests.

Every class mirrors the native class of the same name: same methods, argument
names and defaults, same members held as plain ints, floats, lists and dicts.
The arithmetic follows the native evaluation order step by step, so results
can be compared bit for bit. Where Python and C doubles part ways (division by
zero, log of zero or of a negative) the c_* helpers return what
C returns. Model files (save_model / load_model) are not modelled here.
"""

import math
import operator

_U64 = 2**64


# ---------------------------------------------------------------------------
# C double semantics
# ---------------------------------------------------------------------------

def c_div(a, b):
    """IEEE a / b: x/±0 is ±inf (sign of the product), 0/0 and NaN give NaN."""
    a, b = float(a), float(b)
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def c_log(x):
    """C log: log(0) is -inf, log of a negative or NaN is NaN, log(inf) is inf."""
    x = float(x)
    if math.isnan(x) or x < 0.0:
        return math.nan
    if x == 0.0:
        return -math.inf
    return math.log(x)


def _count(value, bits):
    """An unsigned count of `bits` bits: no floats, no negatives, no overflow."""
    if isinstance(value, float):
        raise TypeError(f"expected an unsigned integer, got {value!r}")
    value = operator.index(value)
    if not 0 <= value < 2**bits:
        raise TypeError(f"{value} does not fit an unsigned {bits}-bit integer")
    return value


def _real(value):
    """A double: any number, never a string."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"expected a float, got {value!r}")
    return float(value)


def _u64_plus_one(n):
    """n + 1 formed as an unsigned 64-bit sum, then converted to double."""
    return float((n + 1) % _U64)


# ---------------------------------------------------------------------------
# Shared pieces of every weighting pass
# ---------------------------------------------------------------------------

def _frequencies(freq, term, n, counts):
    """The term's frequency c in each of the first n documents: its presence
    (1.0 when the document's count table holds the term), or with `counts` its
    count there; 0.0 for a document lacking it either way."""
    if counts:
        return [float(freq[i][term]) if term in freq[i] else 0.0 for i in range(n)]
    return [1.0 if term in freq[i] else 0.0 for i in range(n)]


def _rank(scores):
    """Descending score; ties (and -0.0 vs 0.0) by ascending index; NaN last."""
    def key(i):
        s = scores[i]
        return (math.isnan(s), 0.0 if math.isnan(s) else -s, i)
    return sorted(range(len(scores)), key=key)


_N_TOO_LARGE = "Parameter 'n' exceeds the document length."


# ---------------------------------------------------------------------------
# Weight formulas: c is the frequency (the presence, 0.0 or 1.0, or the
# count in count mode), d the document length
# ---------------------------------------------------------------------------

def _bm25_weight(c, d, k, b, avgdl):
    # x = d*b; x /= avgdl; x += (1-b); x *= k; x += c; w = ((k+1)*c) / x
    x = c_div(d * b, avgdl) + (1.0 - b)
    return c_div((k + 1.0) * c, x * k + c)


def _bm11_weight(c, d, k, avgdl):
    # x = d/avgdl; x *= k; x += c; w = ((k+1)*c) / x
    return c_div((k + 1.0) * c, c_div(d, avgdl) * k + c)


def _bm15_weight(c, d, k):
    # x = c + k; w = ((k+1)*c) / x
    return c_div((k + 1.0) * c, c + k)


def _bm25l_weight(c, d, k, b, delta, avgdl):
    # x = d*b; x /= avgdl; x += (1-b); c' = c/x + delta; w = ((k+1)*c') / (c'+k)
    x = c_div(d * b, avgdl) + (1.0 - b)
    cp = c_div(c, x) + delta
    return c_div((k + 1.0) * cp, cp + k)


def _bm25plus_weight(c, d, k, b, delta, avgdl):
    # the BM25 weight, then + delta
    return _bm25_weight(c, d, k, b, avgdl) + delta


def _tfidf_weight(c, d):
    # w = c / d
    return c_div(c, d)


def _bm25t_weight(c, d, kt, b, avgdl):
    # x = d*b; x /= avgdl; x += (1-b); x *= kt; x += c; w = ((kt+1)*c) / x
    return _bm25_weight(c, d, kt, b, avgdl)


def _bm25t_ratio(c, d, b, avgdl):
    # r = c / ((d/avgdl)*b + (1-b)): note d/avgdl first, unlike the weight
    return c_div(c, c_div(d, avgdl) * b + (1.0 - b))


def _bm25f_field_weight(c, d, wf, bf, field_avgdl):
    # x = d*b; x /= field_avgdl; x += (1-b); w = (w_f*c) / x
    return c_div(wf * c, c_div(d * bf, field_avgdl) + (1.0 - bf))


def _saturate(v, k):
    # ((k+1)*v) / (k+v)
    return c_div((k + 1.0) * v, k + v)


def _gain(x):
    """g(x) = log(x)*(x/(x-1)), g'(x) = ((x-1)-log(x)) / ((x-1)*(x-1)) for x > 1;
    g(x) = x, g'(x) = 0.0 otherwise (NaN included)."""
    if x > 1.0:
        xm1 = x - 1.0
        lx = c_log(x)
        return lx * c_div(x, xm1), c_div(xm1 - lx, xm1 * xm1)
    return x, 0.0


# ---------------------------------------------------------------------------
# Base: corpus statistics, idf, scoring, ranking
# ---------------------------------------------------------------------------

class Base:
    def __init__(self, *, counts=False):
        self.counts = counts
        self.doc_n = 0
        self.avgdl = 0.0
        self.dl = []
        self.df = {}
        self.idf = {}
        self.tf = {}
        self.freq = []

    # The frequency the weighting passes read: presence (False) or count (True).
    # Only a bool is taken, as natively.
    @property
    def counts(self):
        return self._counts

    @counts.setter
    def counts(self, value):
        if not isinstance(value, bool):
            raise TypeError(f"counts must be a bool, not {value!r}")
        self._counts = value

    # Native virtual operations: empty here. A class that overrides them
    # natively (BM25) names its bodies in _virtual so that calling the Base
    # method on such an object runs the override, as native dispatch does.
    _virtual = {}

    def set_tf(self, k, b):
        _real(k), _real(b)
        if "set_tf" in self._virtual:
            self._virtual["set_tf"](self, k, b)

    def set_model(self, corpus, k, b):
        _real(k), _real(b)
        if "set_model" in self._virtual:
            self._virtual["set_model"](self, corpus, k, b)

    def init(self, corpus):
        self.dl, self.freq, self.df = [], [], {}
        self.doc_n = len(corpus)
        total = 0
        for doc in corpus:
            total = (total + len(doc)) % _U64
            self.dl.append(len(doc))
            counts = {}
            for token in doc:
                counts[token] = counts.get(token, 0) + 1
            self.freq.append(counts)
            for term in counts:
                self.df[term] = self.df.get(term, 0.0) + 1.0
        self.avgdl = c_div(float(total), float(self.doc_n))

    def set_idf(self):
        # ln(doc_n + 1) - ln(d + 0.5): a difference of two logs, not log of a quotient
        a = c_log(_u64_plus_one(self.doc_n))
        for term, d in self.df.items():
            self.idf[term] = a - c_log(float(d) + 0.5)

    def get_scores(self, queries):
        n = self.doc_n
        for query in queries:  # refuse short weight vectors before changing idf
            for token in query:
                if token in self.tf and len(self.tf[token]) < n:
                    raise IndexError(f"weight vector of {token!r} is shorter than doc_n")
        result = []
        for query in queries:
            s = [0.0] * n
            for token in query:
                vec = self.tf.get(token)
                if vec is None:
                    continue
                if n >= 1:
                    w = float(self.idf.setdefault(token, 0.0))
                    for i in range(n):
                        s[i] = w * float(vec[i]) + s[i]
            result.append(s)
        return result

    def _topk_indices(self, queries, n):
        n = _count(n, 64)
        scores = self.get_scores(queries)
        if n > self.doc_n:
            raise IndexError(_N_TOO_LARGE)
        return scores, [_rank(s)[:n] for s in scores]

    def get_topk(self, queries, n=5):
        scores, ranked = self._topk_indices(queries, n)
        return ([[s[i] for i in idx] for s, idx in zip(scores, ranked)], ranked)

    def get_topk_docs(self, queries, docs, n=5):
        _, ranked = self._topk_indices(queries, n)
        return [[docs[i] for i in idx] for idx in ranked]

    # -- shared weighting pass ------------------------------------------------

    def _check_doc_tables(self):
        if len(self.dl) < self.doc_n or len(self.freq) < self.doc_n:
            raise IndexError("dl or freq holds fewer than doc_n documents")

    def _weighting_pass(self, weight, per_term=None):
        """For every vocabulary term: frequency vector -> weight(c, d, *extra)
        per document -> tf[term]. per_term(term, c, lengths) supplies the
        extra arguments once per term (BM25T's fitted k)."""
        self._check_doc_tables()
        n = self.doc_n
        lengths = [float(self.dl[i]) for i in range(n)]
        for term in list(self.df):
            c = _frequencies(self.freq, term, n, self.counts)
            extra = per_term(term, c, lengths) if per_term else ()
            self.tf[term] = [weight(c[i], lengths[i], *extra) for i in range(n)]

    def _refit(self):
        """Empty the tables that a set_model rebuilds."""
        self.dl, self.freq, self.df, self.idf, self.tf = [], [], {}, {}, {}


# ---------------------------------------------------------------------------
# The BM25 family
# ---------------------------------------------------------------------------

class BM25(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        self.b = 0.0
        super().__init__(counts=counts)

    def set_tf(self, k, b):
        k, b = _real(k), _real(b)
        avgdl = self.avgdl
        self._weighting_pass(lambda c, d: _bm25_weight(c, d, k, b, avgdl))

    def set_model(self, corpus, k=1.5, b=0.75):
        self.k, self.b = _real(k), _real(b)
        self._refit()
        Base.init(self, corpus)
        Base.set_idf(self)
        BM25.set_tf(self, k, b)


BM25._virtual = {"set_tf": BM25.set_tf, "set_model": BM25.set_model}


class BM11(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        super().__init__(counts=counts)

    def set_tf(self, k):
        k = _real(k)
        avgdl = self.avgdl
        self._weighting_pass(lambda c, d: _bm11_weight(c, d, k, avgdl))

    def set_model(self, corpus, k=1.5):
        self.k = _real(k)
        self._refit()
        Base.init(self, corpus)
        Base.set_idf(self)
        BM11.set_tf(self, k)


class BM15(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        super().__init__(counts=counts)

    def set_tf(self, k):
        k = _real(k)
        self._weighting_pass(lambda c, d: _bm15_weight(c, d, k))

    def set_model(self, corpus, k=1.5):
        self.k = _real(k)
        self._refit()
        Base.init(self, corpus)
        Base.set_idf(self)
        BM15.set_tf(self, k)


class BM25L(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        self.b = 0.0
        self.delta = 0.0
        super().__init__(counts=counts)

    def set_tf(self, k, b, delta):
        k, b, delta = _real(k), _real(b), _real(delta)
        avgdl = self.avgdl
        self._weighting_pass(lambda c, d: _bm25l_weight(c, d, k, b, delta, avgdl))

    def set_model(self, corpus, k=1.5, b=0.75, delta=1.0):
        self.k, self.b, self.delta = _real(k), _real(b), _real(delta)
        self._refit()
        Base.init(self, corpus)
        Base.set_idf(self)
        BM25L.set_tf(self, k, b, delta)


class BM25Plus(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        self.b = 0.0
        self.delta = 0.0
        super().__init__(counts=counts)

    def set_tf(self, k, b, delta):
        k, b, delta = _real(k), _real(b), _real(delta)
        avgdl = self.avgdl
        self._weighting_pass(lambda c, d: _bm25plus_weight(c, d, k, b, delta, avgdl))

    def set_model(self, corpus, k=1.5, b=0.75, delta=1.0):
        self.k, self.b, self.delta = _real(k), _real(b), _real(delta)
        self._refit()
        Base.init(self, corpus)
        Base.set_idf(self)
        BM25Plus.set_tf(self, k, b, delta)


class TFIDF(Base):
    def set_tf(self):
        self._weighting_pass(_tfidf_weight)

    def set_idf(self):
        # ln(doc_n) - ln(f + 1): two logs and one subtraction
        a = c_log(float(self.doc_n))
        for term, f in self.df.items():
            self.idf[term] = a - c_log(float(f) + 1.0)

    def set_model(self, corpus):
        self._refit()
        Base.init(self, corpus)
        TFIDF.set_idf(self)
        TFIDF.set_tf(self)


class BM25T(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        self.b = 0.0
        self.eps = 0.0
        self.max_iter = 0
        self.optk_set = {}
        super().__init__(counts=counts)

    def compute_optimal_k(self, word, k, sum_log_c, eps, max_iter):
        """Damped Newton fit of a term's saturation parameter, from start value k."""
        k, sum_log_c, eps = _real(k), _real(sum_log_c), _real(eps)
        max_iter = _count(max_iter, 32)
        if max_iter == 0:
            return k
        x, bound, damping = k, k, 1.0
        for _ in range(max_iter):
            g, dg = _gain(x)
            if eps > abs(dg):
                return x
            target = c_div(sum_log_c + 1.0, self.df.setdefault(word, 0.0))
            diff = g - target
            loss = diff * diff  # the square, rounded once (libm's pow(x, 2.0) can be 1 ulp off)
            slope = (diff + diff) * dg
            if eps > slope:  # signed: a negative slope stops the fit
                return x
            step = c_div(loss, slope)
            candidate = x - step
            size = abs(candidate - x)
            if eps > size:
                return candidate
            if size < bound:
                x, bound = candidate, size
            else:  # refused (NaN included): halve the damping, never reset it
                damping *= 0.5
                x = x - step * damping
        return x

    def set_tf(self, k, b, eps, max_iter):
        k, b, eps = _real(k), _real(b), _real(eps)
        max_iter = _count(max_iter, 32)
        avgdl = self.avgdl

        def fit(term, c, lengths):
            sum_log_c = 0.0
            for cj, d in zip(c, lengths):
                r = _bm25t_ratio(cj, d, b, avgdl)
                if r > 0.0:
                    sum_log_c += c_log(r)
            kt = self.compute_optimal_k(term, k, sum_log_c, eps, max_iter)
            self.optk_set[term] = kt
            return (kt,)

        self._weighting_pass(lambda c, d, kt: _bm25t_weight(c, d, kt, b, avgdl), fit)

    def set_model(self, corpus, k=1.5, b=0.75, eps=0.05, max_iter=100):
        eps, k, b, max_iter = _real(eps), _real(k), _real(b), _count(max_iter, 32)
        self.eps, self.k, self.b, self.max_iter = eps, k, b, max_iter
        self._refit()
        self.optk_set = {}
        Base.init(self, corpus)
        Base.set_idf(self)
        BM25T.set_tf(self, k, b, eps, max_iter)


# ---------------------------------------------------------------------------
# BM25F: documents made of several weighted fields
# ---------------------------------------------------------------------------

class BM25F(Base):
    def __init__(self, *, counts=False):
        self.k = 0.0
        self.b = []
        self.w = []
        self.field_dl = []
        self.field_avgdl = []
        self.total_df = {}
        self.field_df = []
        self.field_freq = []
        super().__init__(counts=counts)

    def set_model(self, corpus, k=1.5, b=[0.75, 0.75], w=[3.0, 1.0]):
        k = _real(k)
        b, w = [_real(x) for x in b], [_real(x) for x in w]
        if len({len(field) for field in corpus}) > 1:  # refused before any change
            raise ValueError("every field must hold the same number of documents")
        fields = len(corpus)
        b = (b + [0.75] * fields)[:fields]  # cut to the field count, pad with defaults
        w = (w + [1.0] * fields)[:fields]
        self.k, self.b, self.w = k, list(b), list(w)
        self._refit()
        self.doc_n, self.avgdl = 0, 0.0  # a corpus of no fields describes no documents
        self.field_dl, self.field_avgdl, self.field_df, self.field_freq = [], [], [], []
        self.total_df = {}
        for field in corpus:
            Base.init(self, field)
            self.field_dl.append(list(self.dl))
            self.field_avgdl.append(self.avgdl)
            self.field_df.append(dict(self.df))
            self.field_freq.append([dict(m) for m in self.freq])
            for term in self.df:
                self.total_df[term] = self.total_df.get(term, 0.0) + 1.0
            self.dl, self.df, self.freq, self.avgdl = [], {}, [], 0.0
        BM25F.set_tf(self, fields, k, list(b), list(w))
        BM25F.set_idf(self)

    def set_tf(self, field_n, k, b, w):
        field_n, k = _count(field_n, 64), _real(k)
        b, w = [_real(x) for x in b], [_real(x) for x in w]
        stored = min(len(self.field_df), len(self.field_freq),
                     len(self.field_dl), len(self.field_avgdl))
        if field_n > stored or field_n > len(b) or field_n > len(w):
            raise ValueError("field_n exceeds the stored fields or the parameter lists")
        n = self.doc_n
        if any(len(self.field_dl[f]) < n or len(self.field_freq[f]) < n
               for f in range(field_n)) or any(len(v) < n for v in self.tf.values()):
            raise IndexError("a field table or weight vector holds fewer than doc_n documents")
        # combined frequency: weighted, length-normalised frequency summed over fields
        for f in range(field_n):
            for term in list(self.field_df[f]):
                c = _frequencies(self.field_freq[f], term, n, self.counts)
                c = [_bm25f_field_weight(c[j], float(self.field_dl[f][j]), w[f], b[f],
                                         self.field_avgdl[f]) for j in range(n)]
                vec = self.tf.get(term)
                if vec is None:
                    self.tf[term] = c
                else:
                    for j in range(n):
                        vec[j] = c[j] + vec[j]
        # saturate every vector once, including ones this call did not touch
        for vec in self.tf.values():
            for j in range(n):
                vec[j] = _saturate(vec[j], k)

    def set_idf(self):
        # ln(doc_n + 1) - ln(total_df + 0.5)
        a = c_log(_u64_plus_one(self.doc_n))
        for term, d in self.total_df.items():
            self.idf[term] = a - c_log(float(d) + 0.5)

    def get_topk_docs(self, queries, docs, n=5):
        _, ranked = self._topk_indices(queries, n)
        return [[dict(docs[i]) for i in idx] for idx in ranked]
