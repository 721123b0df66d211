// The cells of a batch of readers, a vector of lanes at a time, each lane the
// same operations as FindReaderCell in the same order. Written once and
// included by hough.cpp once per wide path, with QUORVEL_LANES naming that
// path's lane operations (common/vector_lanes.h) and QUORVEL_LANES_TARGET its
// target attribute, so that the one body is compiled for each path: a body
// that takes the paths' vectors has to carry the path's target itself, which
// a template cannot take from its argument. No include guard, on purpose.

QUORVEL_LANES_TARGET void FindReaderCellsLanes(QUORVEL_LANES, const VoteTables& tables, std::int32_t y,
                                               ReaderBatch& b) noexcept {
    using L = QUORVEL_LANES;
    using D = L::Double;
    using M = L::Mask;
    using I = L::Int;
    const D one = L::Set(1.0), half = L::Set(0.5), zero = L::Zero();
    const D absMask = L::Bits(0x7fffffffffffffffLL);
    const D signMask = L::Set(-0.0);
    const D halfPi = L::Set(kHalfPi), toDegrees = L::Set(180.0 / kPi);
    const D p1 = L::Set(1.0 / 6), p2 = L::Set(3.0 / 40), p3 = L::Set(5.0 / 112), p4 = L::Set(35.0 / 1152);
    const D fy = L::Set(double(y)), margin = L::Set(kDistanceMargin);
    const D full = L::Set(360.0), ninety = L::Set(90.0), minusNinety = L::Set(-90.0);
    const I lowest = L::SetInt(-kLowestBound), lowestLess1 = L::SetInt(-1 - kLowestBound);
    const D middleTurnC = L::Set(tables.turnC[1]), middleTurnS = L::Set(tables.turnS[1]);
    const D lastTurnC = L::Set(tables.turnC[3]), lastTurnS = L::Set(tables.turnS[3]);
    const std::int32_t n = PadReaders(b, L::kLanes);
    std::int32_t r = 0;
    for (; r + L::kLanes <= n; r += L::kLanes) {
        const D num = L::Load(b.num + r), den = L::Load(b.den + r);
        const I c = L::LoadInt(b.c + r);
        const D inverse = L::Div(one, L::Sqrt(L::Add(L::Mul(num, num), L::Mul(den, den))));
        const D cosA = L::Mul(den, inverse), sinA = L::Mul(num, inverse);
        const D absSin = L::And(sinA, absMask);
        const M nearAxis = L::Compare<_CMP_LE_OQ>(absSin, cosA);
        const D small = L::Blend(nearAxis, cosA, absSin);
        const D s2 = L::Mul(small, small);
        const D poly =
            L::Add(one, L::Mul(s2, L::Add(p1, L::Mul(s2, L::Add(p2, L::Mul(s2, L::Add(p3, L::Mul(s2, p4))))))));
        const D a = L::Mul(small, poly);
        const D unsignedAngle = L::Blend(nearAxis, L::Sub(halfPi, a), a);
        const D angle = L::Or(L::And(unsignedAngle, absMask), L::And(sinA, signMask));
        const D guess = L::Floor(L::Add(L::Mul(angle, toDegrees), half));
        const D cd = L::ToDouble(c);
        const M isCase0 = L::Compare<_CMP_EQ_OQ>(cd, zero);
        const M isCase3 = L::Compare<_CMP_EQ_OQ>(cd, L::Set(3.0));
        const M positive = L::MaskOr(isCase0, L::Compare<_CMP_EQ_OQ>(cd, L::Set(2.0)));
        const D k = L::Max(L::Blend(positive, minusNinety, zero), L::Min(guess, L::Blend(positive, zero, ninety)));
        const I ki = L::Truncate(k);
        const D lo = L::Gather(tables.above, L::AddInt(ki, lowestLess1));
        const D hi = L::Gather(tables.below, L::AddInt(ki, lowest));
        const M inRow =
            L::MaskAnd(L::Compare<_CMP_GE_OQ>(num, L::Mul(lo, den)), L::Compare<_CMP_LT_OQ>(num, L::Mul(hi, den)));
        // Offsets 0, 180, 180, 360 by case.
        const D offset = L::Blend(isCase0, L::Blend(isCase3, L::Set(180.0), full), zero);
        D row = L::Add(k, offset);
        row = L::SubWhere(L::Compare<_CMP_GE_OQ>(row, full), row, full);
        const I rowi = L::Truncate(row);
        const I readFlag = L::GatherInt(tables.readFlag, rowi);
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
        L::StoreInt(b.row + r, rowi);
        L::StoreInt(b.rho + r, L::Truncate(rounded));
        // how: kExactCell outside the row bounds, else kRowUnread, else
        // kExactDistance or kCellTaken.
        const M rowRead = L::NonZero(readFlag);
        L::Code how = L::BlendCode(nearHalf, L::SetCode(kCellTaken), L::SetCode(kExactDistance));
        how = L::BlendCode(rowRead, L::SetCode(kRowUnread), how);
        how = L::BlendCode(inRow, L::SetCode(kExactCell), how);
        L::StoreCode(b.how + r, how);
    }
    for (; r < n; ++r) FindReaderCell(tables, y, b, r);
}
