from datetime import datetime, timedelta, timezone

import pytest

from quorlib.utils.date_tools import (
    denormalize_time_to_year_fraction,
    extract_date_from_filename,
    normalize_time,
)

WARN = "Warning: Date {} is out of global bounds. Clamping.\n"


@pytest.mark.parametrize("name, expected", [
    ("X_D20240112T103000_B04.tif", datetime(2024, 1, 12, 10, 30)),
    ("a_D20240112T235959_b", datetime(2024, 1, 12, 23, 59, 59)),
    ("X_D20240112_B04.tif", datetime(2024, 1, 12, 10, 30)),
    ("scene_2019_2019-08-13.tif", datetime(2019, 8, 13, 10, 30)),
    ("LAI_20190813.tif", datetime(2019, 8, 13, 10, 30)),
    ("LC08_20240112_20240120.tif", datetime(2024, 1, 12, 10, 30)),
    ("readme.txt", None),
    ("_D2024011_x_D20240113_", datetime(2024, 1, 13, 10, 30)),  # leftmost full match
    # An ISO 8601 date-time gives its time of day: the basic form, with or without seconds ...
    ("guam_20091231T120000.tif", datetime(2009, 12, 31, 12)),
    ("scan_20240301T0915.tif", datetime(2024, 3, 1, 9, 15)),
    ("S2A_MSIL2A_20230105T101411_N0509_R022_T32TPT_20230105T140000.SAFE", datetime(2023, 1, 5, 10, 14, 11)),
    # ... and the extended form, to the hour, minute or second, with ':', '-' or '_' between the fields
    ("era5_t2m_2020-01-05T06.tif", datetime(2020, 1, 5, 6)),
    ("st4_2018-09-13T19:45.tif", datetime(2018, 9, 13, 19, 45)),
    ("st4_2018-09-13T19-45-30_B04.tif", datetime(2018, 9, 13, 19, 45, 30)),
    ("st4_2018-09-13T19_45_30Z.tif", datetime(2018, 9, 13, 19, 45, 30)),
    ("st4_2018-09-13T19-B04.tif", datetime(2018, 9, 13, 19)),  # "-B04" is no minute
    ("st4_2018-09-13T19:45_30.tif", datetime(2018, 9, 13, 19, 45)),  # one separator throughout
    # The _D..T.._ form comes first, an ISO date-time before a date alone.
    ("x_20240105T0930_D20240112T103000_b", datetime(2024, 1, 12, 10, 30)),
    ("X_D20240112_B04_20240113T1200.tif", datetime(2024, 1, 13, 12)),
    ("LC08_20240112_20240120T081500.tif", datetime(2024, 1, 20, 8, 15)),
    ("Frame_20230301T153000Z.tif", datetime(2023, 3, 1, 15, 30)),  # the names frames are exported under
    # Digits that make no ISO time leave the date alone, at 10:30:00.
    ("x_20240105T09301.tif", datetime(2024, 1, 5, 10, 30)),
    ("x_20240105T0930123.tif", datetime(2024, 1, 5, 10, 30)),
    ("st4_2018-09-13T1900.tif", datetime(2018, 9, 13, 10, 30)),
    ("st4_2018-09-13T7.tif", datetime(2018, 9, 13, 10, 30)),
    ("x_20240105t0930.tif", datetime(2024, 1, 5, 10, 30)),
])
def test_extract_date_from_filename(name, expected):
    got = extract_date_from_filename(name)
    assert got == expected
    if got is not None:
        assert got.tzinfo is None


@pytest.mark.parametrize("name", ["a_D20241312_b", "x_12345678.tif", "2024-02-30.tif", "a_D20240112T250000_b",
                                  "x_20240105T2400.tif", "x_20241305T0930.tif", "x_2024-01-05T24.tif",
                                  "x_2024-01-05T23:60.tif", "x_20240230T120000.tif"])
def test_extract_date_invalid_digits_raise(name):
    # a matching pattern with an impossible date is an error; no later pattern is tried
    with pytest.raises(ValueError):
        extract_date_from_filename(name)


def test_extract_date_argument_kind():
    with pytest.raises(TypeError):
        extract_date_from_filename(b"LAI_20190813.tif")
    with pytest.raises(TypeError):
        extract_date_from_filename()


@pytest.mark.parametrize("dt, expected", [
    (datetime(2024, 1, 1, 10, 30), 0.0),
    (datetime(2024, 7, 2, 10, 30), 0.5),
    (datetime(2025, 1, 1, 10, 30), 1.0),
])
def test_normalize_time_default_range(dt, expected, capsys):
    assert normalize_time(dt) == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("dt, expected", [
    (datetime(2023, 12, 31), 0.0),
    (datetime(2026, 3, 1, 0, 0, 0, 250000), 1.0),
])
def test_normalize_time_clamps_with_warning(dt, expected, capsys):
    assert normalize_time(dt) == expected
    assert capsys.readouterr().out == WARN.format(dt)


def test_normalize_time_warning_goes_through_sys_stdout(monkeypatch):
    import io
    import sys
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    normalize_time(datetime(2023, 12, 31))
    assert buf.getvalue() == WARN.format("2023-12-31 00:00:00")


def test_normalize_time_explicit_and_degenerate_ranges(capsys):
    s, e = datetime(2020, 1, 1), datetime(2020, 1, 11)
    assert normalize_time(datetime(2020, 1, 2), s, e) == pytest.approx(0.1)
    assert normalize_time(datetime(2020, 1, 2), global_start_date=s, global_end_date=e) == pytest.approx(0.1)
    assert capsys.readouterr().out == ""
    # zero span gives 0.0, with the warning when dt differs from the instant
    assert normalize_time(s, s, s) == 0.0
    assert capsys.readouterr().out == ""
    assert normalize_time(e, s, s) == 0.0
    assert capsys.readouterr().out == WARN.format(e)
    # a reversed range is not rejected: every date is out of bounds
    assert normalize_time(datetime(2020, 1, 5), e, s) == pytest.approx(0.6)
    assert "Clamping." in capsys.readouterr().out


def test_normalize_time_type_errors():
    aware = datetime(2024, 3, 1, tzinfo=timezone.utc)
    with pytest.raises(TypeError):
        normalize_time(aware)  # against the naive default range
    with pytest.raises(TypeError):
        normalize_time(aware, datetime(2024, 1, 1), datetime(2025, 1, 1))
    with pytest.raises(TypeError):
        normalize_time("2024-03-01")
    # all aware: compared in UTC, as Python compares them
    plus2 = timezone(timedelta(hours=2))
    t = normalize_time(datetime(2024, 1, 2, 2, 0, tzinfo=plus2), datetime(2024, 1, 1, tzinfo=timezone.utc),
                       datetime(2024, 1, 3, tzinfo=timezone.utc))
    assert t == 0.5


@pytest.mark.parametrize("t, start, end, expected", [
    # t = 0 is the start instant, whatever day of the year the range starts on
    (0, datetime(2024, 7, 2), datetime(2025, 1, 1), 2024 + 183 / 366),
    (0, datetime(2024, 1, 1), datetime(2025, 1, 1), 2024.0),
    (1, datetime(2024, 1, 1), datetime(2025, 1, 1), 2025.0),
    (0.5, datetime(2023, 1, 1), datetime(2025, 1, 1), 2024 + 0.5 / 366),  # 365.5 of 731 days
    # 10:30 on 1 January of a leap and of a common year
    (0, datetime(2024, 1, 1, 10, 30), datetime(2025, 1, 1, 10, 30), 2024 + 37800 / (366 * 86400)),
    (1, datetime(2024, 1, 1, 10, 30), datetime(2025, 1, 1, 10, 30), 2025 + 37800 / (365 * 86400)),
    # 1990-06-01 + 365.5 days is 1991-06-01 12:00
    (0.5, datetime(1990, 6, 1), datetime(1992, 6, 1), 1991 + 151.5 / 365),
    (1, datetime(2019, 1, 1), datetime(2019, 1, 1) + timedelta(days=365.25), 2020 + 0.25 / 366),
    # 29 February, and t outside [0, 1]
    (0, datetime(2024, 2, 29), datetime(2024, 3, 1), 2024 + 59 / 366),
    (-1, datetime(2024, 1, 1), datetime(2025, 1, 1), 2022 + 364 / 365),  # 366 days back
    (2, datetime(2024, 1, 1), datetime(2024, 7, 2), 2025.0),
    # a reversed and an empty range
    (0.5, datetime(2025, 1, 1), datetime(2024, 1, 1), 2024 + 183 / 366),
    (0.7, datetime(2000, 3, 1), datetime(2000, 3, 1), 2000 + 60 / 366),
])
def test_denormalize_gives_the_calendar_year_fraction(t, start, end, expected):
    assert denormalize_time_to_year_fraction(t, start, end) == pytest.approx(expected, abs=1e-12)


def test_denormalize_round_trips_normalize_time():
    s, e = datetime(2021, 11, 5, 6), datetime(2024, 4, 17, 18)
    for dt in (datetime(2022, 1, 1), datetime(2023, 12, 31, 23), datetime(2024, 2, 29, 12)):
        got = denormalize_time_to_year_fraction(normalize_time(dt, s, e), s, e)
        jan1 = datetime(dt.year, 1, 1)
        exact = dt.year + (dt - jan1) / (datetime(dt.year + 1, 1, 1) - jan1)
        assert got == pytest.approx(exact, abs=1e-9)


@pytest.mark.parametrize("t, start, end, error", [
    (0.5, None, datetime(2025, 1, 1), TypeError),
    (0.5, datetime(2024, 1, 1), "2025-01-01", TypeError),
    ("0.5", datetime(2024, 1, 1), datetime(2025, 1, 1), TypeError),
    (float("nan"), datetime(2024, 1, 1), datetime(2025, 1, 1), ValueError),
    (float("inf"), datetime(2024, 1, 1), datetime(2025, 1, 1), ValueError),
    (1e300, datetime(2024, 1, 1), datetime(2025, 1, 1), ValueError),
    (-3000, datetime(2024, 1, 1), datetime(2025, 1, 1), ValueError),
    (8000, datetime(2024, 1, 1), datetime(2025, 1, 1), ValueError),
])
def test_denormalize_refuses_bad_arguments(t, start, end, error):
    with pytest.raises(error):
        denormalize_time_to_year_fraction(t, start, end)
