// Speaker-setting documents the tests start from, and a way to change one value in them.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace samples {

using nlohmann::json;

// Only the required keys.
inline json minimal()
{
    // Holds only the keys the tests treat as required. Tests add a single key to it, so each test
    // sees that key's effect alone. Converted unchanged, it gives the default device setting,
    // named after shortName "T12".
    return json::parse(R"({
        "id": "sp-1", "screenName": "Top 12", "shortName": "T12", "speakerBandAcousticRole": "FULL_RANGE"
    })");
}

// Every key the front end may send, each with a value that reads.
inline json full()
{
    // Fills every sub-object. The second eqFilters entry has no qFactor or slope, so absent
    // optional fields are exercised too. The 96 kHz set is present but conversion reads only the
    // 48 kHz set. The fractional tmax and the negative twall are there to check that fractions are
    // cut off.
    return json::parse(R"({
        "delay": {"bypass": false, "unit": "SECONDS", "value": 0.0015},
        "description": "Twelve-inch top",
        "eqFilters": [
            {"bypass": false, "eqType": "PARAM_EQ", "frequency": 1000, "gain": -3.5, "qFactor": 1.4, "slope": "SLOPE_6DB"},
            {"bypass": true, "eqType": "HIGHPASS", "frequency": 40.5, "gain": 0}
        ],
        "firFilter": {
            "bypass": false,
            "coefficientSet_48kHz": {
                "coefficients": [0.5, 0.25, 0.125, 0.0625], "dataSource": "COMPUTED", "description": "FIR 48",
                "fHP": 80, "firOrder": 3, "firType": "LIN_PHAS_BAND_PASS", "fLP": 18000, "slopeHP": 24, "slopeLP": 12
            },
            "coefficientSet_96kHz": {"coefficients": [1, 0], "firType": "FIR_DEF"}
        },
        "frequencyResponsePath": "responses/t12.frd",
        "id": "sp-1",
        "peakLimiter": {
            "attack": 0.5, "bypass": false, "release": 50, "threshold": 12.25,
            "eqFilters": [{"bypass": false, "eqType": "LOW_SHELF", "frequency": 100, "gain": 2, "qFactor": 0.7, "slope": "SLOPE_12DB"}]
        },
        "polarity": "INVERTING",
        "publicReleaseId": "rel-7",
        "rmsLimiter": {
            "attack": 20, "bypass": true, "release": 800, "threshold": 6,
            "eqFilters": [{"bypass": true, "eqType": "HIGH_SHELF", "frequency": 8000, "gain": -1, "qFactor": 2, "slope": "SLOPE_0DB"}]
        },
        "screenName": "Top 12",
        "shortName": "T12",
        "speakerBandAcousticRole": "HIGH_FREQ",
        "speakerProtection": {
            "atime": 2000, "brms": 2.5, "bypass": false, "cm": 40000, "ctime": 9000.7, "cvc": 45000, "rm": 0.2,
            "rtime": 3, "rvc": 0.15, "tknee": 120, "tmax": 551.9, "twall": -0.5, "z": 8
        },
        "spsPath": "sps/t12.sps",
        "trim": -1.5,
        "xoverFilters": {
            "bypassHiPass": false, "bypassLoPass": true, "frequencyHiPass": 80, "frequencyLoPass": 16000,
            "slopeHiPass": "XO_SLOPE_24_DB_LINKW_RILEY", "slopeLoPass": "XO_SLOPE_12_DB_BESSEL"
        }
    })");
}

// Sets the value at a JSON pointer, or removes the key there when no value is given.
inline json edited(json document, const std::string& pointer, const std::optional<json>& value)
{
    // The pointer string is parsed here, so a malformed pointer throws from nlohmann before the
    // document is touched.
    const json::json_pointer at(pointer);
    // A present optional holding json(nullptr) is still true, so it writes a null value rather
    // than removing the key. Tests use this to send null slopes and polarities. Without a value,
    // the last token is erased as a key of the parent, which must be an object.
    if (value)
        document[at] = *value;
    else
        document[at.parent_pointer()].erase(at.back());
    // The document was taken by value, so the caller's sample is never changed and one sample can
    // feed many edits.
    return document;
}

}  // namespace samples
