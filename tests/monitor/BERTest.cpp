/*
 * Tests the BER encoder and reader and the SNMP user-based security helpers. Values built with
 * BerInteger, BerObjectId, BerOctets and BerTLV are read back through TBerReader, using Next or
 * Expect and then the element's To conversions. Malformed input must throw an EBerError whose
 * message names the fault. Nested content is read by entering an element, which gives a new
 * reader, and nesting is bounded by kMaxDepth. The USM tests derive keys, then check that
 * encryption and decryption invert each other.
 */
#include "Net.BER.h"
#include "Net.SNMPUsm.h"

#include <gtest/gtest.h>

namespace {

// Each value is paired with its expected encoding, so one loop checks both directions: the bytes
// must match exactly, and reading them back with Expect must give the same number, including the
// int32 and int64 extremes.
TEST(BERTest, IntegersRoundTripInTheirShortestForm) {
    const struct {
        int64_t Value;
        const char* Hex;
    } cases[] = {
        {0, "020100"},
        {127, "02017f"},
        {128, "02020080"},
        {-1, "0201ff"},
        {-129, "0202ff7f"},
        {INT32_MAX, "02047fffffff"},
        {INT64_MIN, "02088000000000000000"},
    };
    for (const auto& c : cases) {
        const QByteArray encoded = BerInteger(c.Value);
        EXPECT_EQ(encoded.toHex(), QByteArray(c.Hex)) << c.Value;
        TBerReader reader(encoded);
        EXPECT_EQ(reader.Expect(btInteger, "integer").ToInteger(), c.Value);
    }
}

TEST(BERTest, ObjectIdentifiersRoundTrip) {
    // The cases cover a last arc at the top of the 32-bit range, a first arc of 2 with a large
    // second arc, and the shortest text; ToObjectId must give the dotted text back unchanged.
    for (const char* dotted :
         {"1.3.6.1.2.1.2.2.1.10.4294967295", "2.999.1", "0.0", "1.3.6.1.4.1.8072.3.2.10"}) {
        const QByteArray encoded = BerObjectId(QLatin1String(dotted));
        TBerReader reader(encoded);
        EXPECT_EQ(reader.Expect(btObjectId, "name").ToObjectId(), QLatin1String(dotted));
    }
}

TEST(BERTest, InvalidObjectIdentifierTextsAreRefused) {
    // Each text must throw at encoding time: empty, a single arc, a non-number, a first arc above
    // 2, a second arc of 40 under arc 1, a negative arc, and an arc one past 32 bits.
    for (const char* dotted : {"", "1", "1.x.3", "3.1", "1.40", "1.3.-6", "1.3.4294967296"})
        EXPECT_THROW(BerObjectId(QLatin1String(dotted)), EBerError) << dotted;
}

TEST(BERTest, LongLengthsAreReadAndCheckedAgainstTheData) {
    // 300 bytes are too many for the short length form, so the header grows to four bytes; AtEnd
    // after Expect shows the reader consumed exactly the length it read.
    const QByteArray content(300, 'a');
    const QByteArray encoded = BerOctets(content);
    EXPECT_EQ(encoded.left(4).toHex(), QByteArray("0482012c"));
    TBerReader reader(encoded);
    EXPECT_EQ(reader.Expect(btOctetString, "text").Content, content);
    EXPECT_TRUE(reader.AtEnd());
}

TEST(BERTest, UnsignedNumbersKeepTheirWidth) {
    // ToUnsigned must return the full unsigned value for both counter widths, not a signed reading
    // that would go negative at the top bit.
    const QByteArray counter32Bytes = BerInteger(4294967295LL, btCounter32);
    TBerReader counter32(counter32Bytes);
    EXPECT_EQ(counter32.Next().ToUnsigned(), 4294967295u);
    const QByteArray counter64Bytes = QByteArray::fromHex("4609 00ffffffffffffffff");
    TBerReader counter64(counter64Bytes);
    EXPECT_EQ(counter64.Next().ToUnsigned(), UINT64_MAX);
}

// Malformed data gives an error naming the fault and never reads past the buffer.
TEST(BERTest, MalformedDataIsRefused) {
    const struct {
        const char* Hex;
        const char* Error;
    } cases[] = {
        {"", "ends within the tag"},
        {"04", "ends within the length"},
        {"0405616263", "beyond the end"},
        {"0480", "Indefinite length"},
        {"048500000000010000", "Length of 5 bytes"},
        {"0484ffffffff00", "beyond the end"},
        {"1f0100", "Multi-byte tag"},
        {"0200", "Integer of 0 bytes"},
        {"0209010000000000000000", "Integer of 9 bytes"},
        {"410501ffffffff", "Unsigned number"},
        {"06022b86", "Truncated object identifier"},
        {"0606 2b ffffffffff7f", "beyond 32 bits"},
        {"0400", "Unexpected tag"},
    };
    // Each case is read as far as its tag calls for: integers, counters and object identifiers are
    // converted, and any other tag is checked with Expect against a sequence, so either the read
    // or the conversion must throw; reaching ADD_FAILURE means the data was accepted.
    for (const auto& c : cases) {
        const QByteArray data = QByteArray::fromHex(c.Hex);
        try {
            TBerReader reader(data);
            const TBerElement element = reader.Next();
            if (element.Tag == btInteger)
                element.ToInteger();
            else if (element.Tag == btCounter32)
                element.ToUnsigned();
            else if (element.Tag == btObjectId)
                element.ToObjectId();
            else
                TBerReader(data).Expect(btSequence, "message");
            ADD_FAILURE() << "accepted " << c.Hex;
        } catch (const EBerError& e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(c.Error)))
                << c.Hex << ": " << e.Message().toStdString();
        }
    }
}

TEST(BERTest, NestingBeyondTheLimitIsRefused) {
    // A null is wrapped in kMaxDepth + 2 sequences, and the loop only ends by an exception, so
    // entering level by level must throw before the innermost null is reached.
    QByteArray nested = BerNull();
    for (int i = 0; i < TBerReader::kMaxDepth + 2; ++i)
        nested = BerTLV(btSequence, nested);
    TBerReader reader(nested);
    TBerElement element = reader.Next();
    EXPECT_THROW(
        {
            for (;;) {
                reader = reader.Enter(element);
                element = reader.Next();
            }
        },
        EBerError);
}

TEST(BERTest, ObjectIdentifiersCompareByTheirNumbers) {
    // Identifiers are compared arc by arc as numbers, so 10 sorts after 9 and a prefix sorts
    // first; text that is not an identifier gives no value rather than an order.
    EXPECT_EQ(CompareObjectIds(QStringLiteral("1.3.6.1.2.1.2.2.1.2.10"),
                               QStringLiteral("1.3.6.1.2.1.2.2.1.2.9")),
              1);
    EXPECT_EQ(CompareObjectIds(QStringLiteral("1.3.6.1"), QStringLiteral("1.3.6.1.0")), -1);
    EXPECT_EQ(CompareObjectIds(QStringLiteral("1.3"), QStringLiteral("1.3")), 0);
    EXPECT_FALSE(CompareObjectIds(QStringLiteral("1.3"), QStringLiteral("x")).has_value());
}

// The key localisation examples of the user-based security model's standard.
TEST(USMTest, LocalizedKeysMatchTheStandardsExamples) {
    const QByteArray engine = QByteArray::fromHex("000000000000000000000002");
    EXPECT_EQ(LocalizedKey(apMD5, "maplesyrup", engine).toHex(),
              QByteArray("526f5eed9fcce26f8964c2930787d82b"));
    EXPECT_EQ(LocalizedKey(apSHA1, "maplesyrup", engine).toHex(),
              QByteArray("6695febc9288e36282235fc7151f128497b38f3f"));
}

TEST(USMTest, EveryPrivacyProtocolDecryptsWhatItEncrypted) {
    const QByteArray engine = QByteArray::fromHex("80001f8880");
    const QByteArray salt = QByteArray::fromHex("0001020304050607");
    const QByteArray plain = BerOctets("a scoped PDU of some length");
    // Every privacy protocol is tried with keys derived under both authentication protocols; only
    // the leading plain-text length is compared, since the sealed data may be padded.
    for (TSNMPPrivProtocol priv : {ppDES, pp3DES, ppAES, ppAES192, ppAES256}) {
        for (TSNMPAuthProtocol auth : {apMD5, apSHA1}) {
            const QByteArray key = PrivacyKey(auth, priv, "privacy", engine);
            const QByteArray sealed = Encrypt(priv, key, 3, 1234, salt, plain);
            EXPECT_NE(sealed.left(plain.size()), plain);
            const QByteArray opened = Decrypt(priv, key, 3, 1234, salt, sealed);
            EXPECT_EQ(opened.left(plain.size()), plain) << int(priv) << ' ' << int(auth);
            // Another engine time gives another AES stream.
            if (priv >= ppAES) {
                EXPECT_NE(Decrypt(priv, key, 3, 1235, salt, sealed), plain);
            }
        }
    }
}

TEST(USMTest, DecryptRefusesDataItCannotHold) {
    const QByteArray key = PrivacyKey(apSHA1, ppDES, "privacy", "engine");
    const QByteArray salt(8, '\1');
    // Both calls must throw EVelquarError rather than return: seven bytes are not a whole DES
    // block, and the AES call is given a salt of only three bytes.
    EXPECT_THROW(Decrypt(ppDES, key, 0, 0, salt, QByteArray(7, 'x')), EVelquarError);
    EXPECT_THROW(Decrypt(ppAES, key, 0, 0, QByteArray(3, 'x'), QByteArray(16, 'x')), EVelquarError);
}

} // namespace
