// The vote's loops, compiled once per vector path (see common/foreach_path.h);
// no include guard, on purpose.
namespace QUORVEL_PATH_NAMESPACE {

// The cells of a batch of readers, a vector of lanes at a time, each lane the
// operations of the row guess and the distance test described in hough.cpp;
// ReaderCell then tests each guess against its row's bounds (one lookup of two
// bounds, which a vector would have to gather).
void FindReaderCells(const VoteTables& tables, std::int32_t y, ReaderBatch& b) noexcept {
    using L = Lanes;
    using D = L::Double;
    using M = L::Mask;
    const D one = L::Set(1.0), half = L::Set(0.5), zero = L::Zero();
    const D absMask = L::Bits(0x7fffffffffffffffLL);
    const D signMask = L::Set(-0.0);
    const D halfPi = L::Set(kHalfPi), toDegrees = L::Set(180.0 / kPi);
    const D p1 = L::Set(1.0 / 6), p2 = L::Set(3.0 / 40), p3 = L::Set(5.0 / 112), p4 = L::Set(35.0 / 1152);
    const D fy = L::Set(double(y)), margin = L::Set(kDistanceMargin);
    const D full = L::Set(360.0), ninety = L::Set(90.0), minusNinety = L::Set(-90.0);
    const D exact = L::Set(double(kExactDistance));
    const D middleTurnC = L::Set(tables.turnC[1]), middleTurnS = L::Set(tables.turnS[1]);
    const D lastTurnC = L::Set(tables.turnC[3]), lastTurnS = L::Set(tables.turnS[3]);
    const std::int32_t n = PadReaders(b, L::kLanes);
    for (std::int32_t r = 0; r < n; r += L::kLanes) {
        // The case by the signs of gx and gy, as GradientAngle takes it: 0
        // gx < 0, gy <= 0; 1 gx >= 0, gy < 0; 2 gx > 0, gy >= 0; otherwise 3
        // (gx <= 0, gy > 0, and both 0). Its num is gy with the sign of
        // gx + offset (a product with +1 or -1, which only sets the sign),
        // its den the magnitude of gx + offset; gx + 0 is gx itself for the
        // nonzero gx of cases 0 and 2.
        const D fgx = L::ToDouble(L::LoadInt(b.gx + r)), fgy = L::ToDouble(L::LoadInt(b.gy + r));
        const M isCase0 = L::MaskAnd(L::Compare<_CMP_LT_OQ>(fgx, zero), L::Compare<_CMP_LE_OQ>(fgy, zero));
        const M isCase1 = L::MaskAnd(L::Compare<_CMP_GE_OQ>(fgx, zero), L::Compare<_CMP_LT_OQ>(fgy, zero));
        const M isCase2 = L::MaskAnd(L::Compare<_CMP_GT_OQ>(fgx, zero), L::Compare<_CMP_GE_OQ>(fgy, zero));
        const M positive = L::MaskOr(isCase0, isCase2);
        // Case 3 where none of the others holds: the choices below take
        // cases 0 to 2 first.
        const M isCase3 = L::MaskAnd(L::Compare<_CMP_LE_OQ>(fgx, zero), L::Compare<_CMP_GE_OQ>(fgy, zero));
        const D denOffset = L::Blend(positive, L::Blend(isCase1, L::Set(-0.00001), L::Set(0.000001)), zero);
        const D signedDen = L::Add(fgx, denOffset);
        const D num = L::Xor(fgy, L::And(signedDen, signMask)), den = L::And(signedDen, absMask);
        L::Store(b.num + r, num);
        L::Store(b.den + r, den);
        const D inverse = L::Div(one, L::Sqrt(L::Add(L::Mul(num, num), L::Mul(den, den))));
        const D cosA = L::Mul(den, inverse), sinA = L::Mul(num, inverse);
        const D absSin = L::And(sinA, absMask);
        const M nearAxis = L::Compare<_CMP_LE_OQ>(absSin, cosA);
        const D small = L::Blend(nearAxis, cosA, absSin);
        const D s2 = L::Mul(small, small);
        // Which row to test, from a rough arc sine of the smaller of |sin A|
        // and cos A (the arc sine is odd, so this is the arc sine of sin A
        // near the axis): within 1e-8 radian for |s| up to sin(15 degrees),
        // where edges near the axes fall, and within 1e-3 radian up to
        // sin(45 degrees); it only chooses which row to test.
        const D poly =
            L::Add(one, L::Mul(s2, L::Add(p1, L::Mul(s2, L::Add(p2, L::Mul(s2, L::Add(p3, L::Mul(s2, p4))))))));
        const D a = L::Mul(small, poly);
        const D unsignedAngle = L::Blend(nearAxis, L::Sub(halfPi, a), a);
        const D angle = L::Or(L::And(unsignedAngle, absMask), L::And(sinA, signMask));
        const D guess = L::Floor(L::Add(L::Mul(angle, toDegrees), half));
        const D k = L::Max(L::Blend(positive, minusNinety, zero), L::Min(guess, L::Blend(positive, zero, ninety)));
        // Offsets 0, 180, 180, 360 by case.
        const D offset = L::Blend(isCase0, L::Blend(isCase3, L::Set(180.0), full), zero);
        D row = L::Add(k, offset);
        row = L::SubWhere(L::Compare<_CMP_GE_OQ>(row, full), row, full);
        // The turn of case 0, of cases 1 and 2, of case 3.
        const D turnC = L::Blend(isCase0, L::Blend(isCase3, middleTurnC, lastTurnC), one);
        const D turnS = L::Blend(isCase0, L::Blend(isCase3, middleTurnS, lastTurnS), zero);
        const D cosT = L::Add(L::Mul(cosA, turnC), L::Mul(sinA, turnS));
        const D sinT = L::Sub(L::Mul(sinA, turnC), L::Mul(cosA, turnS));
        const D fx = L::ToDouble(L::LoadInt(b.x + r));
        const D rho = L::Sub(L::Mul(fx, cosT), L::Mul(fy, sinT));
        const D below = L::Floor(rho);
        const D fraction = L::Sub(rho, below);
        const M nearHalf = L::Compare<_CMP_LE_OQ>(L::And(L::Sub(fraction, half), absMask),
                                                  L::Mul(L::Add(L::Add(fx, fy), one), margin));
        const D rounded = L::AddWhere(L::Compare<_CMP_GT_OQ>(fraction, half), below, one);
        L::StoreInt(b.guess + r, L::Truncate(k));
        L::StoreInt(b.row + r, L::Truncate(row));
        // The rounded distance where it is not too near a half, otherwise
        // kExactDistance.
        L::StoreInt(b.rho + r, L::Truncate(L::Blend(nearHalf, rounded, exact)));
    }
}

// The vote over the working image with gradients of type G (see SobelRow)
// and square sums of type S: std::int32_t for 16-bit gradients, whose sums are
// exact in 32 bits, double otherwise.
template <typename G, typename S>
double VoteRows(ImageView image, double above, HoughAccumulator accumulator) noexcept {
    const std::int32_t m = kMagnitudeMargin;
    const std::int32_t cols = image.cols, rows = image.rows;
    const std::int32_t radius = accumulator.radius();
    // Every 32-bit square sum is below 2^31 - 1, so the clamp keeps the test.
    const S voteAbove = sizeof(S) == 4 ? S(std::min(above, 2147483647.0)) : S(above);
    const VoteTables& tables = GetVoteTables();
    double total = 0.0;
    G gx[kMagnitudeChunk], gy[kMagnitudeChunk];
    S squares[kMagnitudeChunk];
    alignas(8) std::uint8_t votes[kMagnitudeChunk + 8];
    ReaderBatch batch;
    VoteCells cells[2];
    std::int32_t filled = 0;  // cells[filled] waits to be added
    std::int32_t voter[kMagnitudeChunk + 8], reader[kMagnitudeChunk + 8];
    double weight[kMagnitudeChunk];
    std::int32_t voterGx[kMagnitudeChunk + 16], voterGy[kMagnitudeChunk + 16];
    alignas(8) std::uint8_t mayRead[kMagnitudeChunk + 16];
    for (std::int32_t y = m; y < rows - m; ++y) {
        for (std::int32_t x0 = m; x0 < cols - m; x0 += kMagnitudeChunk) {
            const std::int32_t n = std::min(kMagnitudeChunk, cols - m - x0);
            SobelRow<G>(image, y, x0, n, gx, gy);
            if constexpr (sizeof(S) == 4) {
                for (std::int32_t i = 0; i < n; ++i) squares[i] = NarrowSquareSum(gx[i], gy[i]);
            } else {
                for (std::int32_t i = 0; i < n; ++i) squares[i] = SquareSum(gx[i], gy[i]);
            }
            // The voters of the stretch, in scan order: flagged in one pass,
            // then gathered eight flags at a time, skipping eight without a
            // voter at once.
            for (std::int32_t i = 0; i < n; ++i) votes[i] = squares[i] > voteAbove ? 1 : 0;
            for (std::int32_t i = n; i < n + 8; ++i) votes[i] = 0;
            std::int32_t voters = 0;
            for (std::int32_t i = 0; i < n; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, votes + i, sizeof word);
                if (word == 0) continue;
                // The eight 0/1 flags as the bits of one byte (the multiply
                // gathers bit 0 of each byte into the top byte), and that
                // byte's voters from a table, written eight at once.
                const VoterPattern& pattern = kVoterPatterns.of[(word * 0x0102040810204080ull) >> 56];
                for (std::int32_t j = 0; j < 8; ++j) voter[voters + j] = i + pattern.at[j];
                voters += pattern.count;
            }
            // Their weights (square roots of a contiguous run, which
            // vectorise), added to the total in scan order; those whose row may
            // be read; their cells, all found before any is added to, so that
            // the additions do not wait on one another's arithmetic.
            for (std::int32_t v = 0; v < voters; ++v) {
                const std::int32_t i = voter[v];
                weight[v] = double(squares[i]);
                voterGx[v] = gx[i];
                voterGy[v] = gy[i];
            }
            for (std::int32_t v = 0; v < voters; ++v) weight[v] = std::sqrt(weight[v]);
            for (std::int32_t v = 0; v < voters; ++v) total += weight[v];
            // Whether each voter's row is surely unread, in one pass over the
            // voters' gradients that vectorises; then those that may be read,
            // gathered as the voters were. A whole number of sixteens, the
            // last padded with zero gradients whose flags are then cleared,
            // so that the widest vectors take every voter and no scalar
            // remainder runs.
            using Product = std::conditional_t<sizeof(G) == 2, std::int32_t, std::int64_t>;
            const std::int32_t padded = (voters + 15) / 16 * 16;
            for (std::int32_t v = voters; v < padded; ++v) voterGx[v] = voterGy[v] = 0;
            for (std::int32_t v = 0; v < padded; ++v)
                mayRead[v] = SurelyUnread<Product>(tables, voterGx[v], voterGy[v]) ? 0 : 1;
            for (std::int32_t v = voters; v < padded; ++v) mayRead[v] = 0;
            std::int32_t readers = 0;
            for (std::int32_t v = 0; v < voters; v += 8) {
                std::uint64_t word;
                std::memcpy(&word, mayRead + v, sizeof word);
                if (word == 0) continue;
                const VoterPattern& pattern = kVoterPatterns.of[(word * 0x0102040810204080ull) >> 56];
                for (std::int32_t j = 0; j < 8; ++j) reader[readers + j] = v + pattern.at[j];
                readers += pattern.count;
            }
            for (std::int32_t r = 0; r < readers; ++r) {
                const std::int32_t v = reader[r], i = voter[v], b = batch.count + r;
                batch.x[b] = x0 + i;
                batch.gx[b] = voterGx[v];
                batch.gy[b] = voterGy[v];
                batch.weight[b] = weight[v];
            }
            batch.count += readers;
            // The batch is emptied at the end of the row, or once it holds a
            // stretch's worth: longer batches keep more lanes busy. Its
            // readers are in scan order, and so are the additions.
            if (batch.count < kMagnitudeChunk && x0 + kMagnitudeChunk < cols - m) continue;
            FindReaderCells(tables, y, batch);
            // The cells are scattered over more storage than the cache holds:
            // each batch's cells are asked for as soon as they are known, and
            // added to only after the next batch's cells are found, so that
            // their misses overlap that work. The additions stay in scan order.
            VoteCells& next = cells[filled ^ 1];
            next.count = 0;
            for (std::int32_t r = 0; r < batch.count; ++r) {
                const VoteCell cell = ReaderCell(tables, y, batch, r);
                if (cell.angleRow < 0) continue;
                double* const at = CellAddress(accumulator, cell.angleRow, cell.rho + radius);
                if (at == nullptr) continue;
                Prefetch(at);
                next.at[next.count] = at;
                next.weight[next.count++] = batch.weight[r];
            }
            AddVotes(cells[filled]);
            filled ^= 1;
            batch.count = 0;
        }
    }
    AddVotes(cells[filled]);
    return total;
}

double Vote(ImageView image, double squareSumAbove, HoughAccumulator accumulator, bool narrowGradients) noexcept {
    return narrowGradients ? VoteRows<std::int16_t, std::int32_t>(image, squareSumAbove, accumulator)
                           : VoteRows<std::int32_t, double>(image, squareSumAbove, accumulator);
}

}  // namespace QUORVEL_PATH_NAMESPACE
