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
    # A minute or second is two digits that neither a letter nor a digit follows: "_10m" is a height.
    ("era5_2020-01-05T06_10m_u_component_of_wind.tif", datetime(2020, 1, 5, 6)),
    ("era5_2020-01-05T06_100m_u_component_of_wind.tif", datetime(2020, 1, 5, 6)),
    ("era5_2020-01-05T06_30_10m_u.tif", datetime(2020, 1, 5, 6, 30)),
    ("x_20240105T0930m.tif", datetime(2024, 1, 5, 10, 30)),
    # A zone: Z, +HH[MM] or +HH<sep>MM in every form, -HH[:MM] after a time written with ':'; the time in UTC.
    ("scene_2023-01-05T06:30:00+02:00.tif", datetime(2023, 1, 5, 4, 30)),
    ("scene_2023-01-05T06:30:00-02:00.tif", datetime(2023, 1, 5, 8, 30)),
    ("scene_2023-01-05T23:30-01.tif", datetime(2023, 1, 6, 0, 30)),
    ("scene_2023-01-05T06-30-00+02-00.tif", datetime(2023, 1, 5, 4, 30)),
    ("scene_2023-01-05T06_30_00+05_30.tif", datetime(2023, 1, 5, 1)),
    ("scene_20230101T013000+0200.tif", datetime(2022, 12, 31, 23, 30)),
    ("scene_2023-01-05T06Z.tif", datetime(2023, 1, 5, 6)),
    ("scene_2023-01-05T06:30:00+0200.tif", datetime(2023, 1, 5, 4, 30)),
    ("scene_2023-01-05T06:30:00-0200.tif", datetime(2023, 1, 5, 8, 30)),
    # A decimal fraction of the seconds is not kept; the zone after it is.
    ("x_2023-10-01T12:01:17.5+02:00.tif", datetime(2023, 10, 1, 10, 1, 17)),
    ("x_2023-10-01T12:01:17.123-05:00.tif", datetime(2023, 10, 1, 17, 1, 17)),
    ("x_2023-10-01T12:01:17,5+02:00.tif", datetime(2023, 10, 1, 10, 1, 17)),
    ("x_20231001T120117.5+0200.tif", datetime(2023, 10, 1, 10, 1, 17)),
    ("x_2023-10-01T12:01:17.123456789Z.tif", datetime(2023, 10, 1, 12, 1, 17)),
    ("x_2023-10-01T12:01:17.5.tif", datetime(2023, 10, 1, 12, 1, 17)),
    # ... a '-' after the other forms begins another part of the name: a part number, a second time
    ("scene_2023-01-05T06-30-00-02.tif", datetime(2023, 1, 5, 6, 30)),
    ("scene_20230105T063000-0001.tif", datetime(2023, 1, 5, 6, 30)),
    ("scene_20230105T063000-20230105T093000.tif", datetime(2023, 1, 5, 6, 30)),
    # 24:00:00 is the end of its day, the next day's 00:00:00.
    ("x_20240105T240000.tif", datetime(2024, 1, 6)),
    ("x_20240105T2400.tif", datetime(2024, 1, 6)),
    ("x_2024-01-05T24.tif", datetime(2024, 1, 6)),
    ("x_2024-12-31T24:00:00.tif", datetime(2025, 1, 1)),
    ("a_D20240229T240000_b", datetime(2024, 3, 1)),
    # Day-of-year forms before eight digits: GOES start times (the tenths digit not kept), MODIS/VIIRS dates.
    ("OR_ABI-L2-CMIPC-M6C13_G16_s20231001201172_e20231001203545_c20231001204012.tif", datetime(2023, 4, 10, 12, 1, 17)),
    ("OR_ABI-L2-CMIPF-M6C13_G18_s2023010120117_e2023010120354_c2023010120401.tif", datetime(2023, 1, 10, 12, 1, 17)),
    ("OR_ABI-L2-CMIPC-M6C13_G16_s20243662359599_e.tif", datetime(2024, 12, 31, 23, 59, 59)),
    ("MOD13Q1.A2021081.h08v05.061.2021098012345.tif", datetime(2021, 3, 22, 10, 30)),
    ("VNP13A1_A2020366_h10v05.tif", datetime(2020, 12, 31, 10, 30)),
    ("MOD13Q1.A2021001.h08v05.061.2021017203413.tif", datetime(2021, 1, 1, 10, 30)),
    ("x_A2021081x_20210105.tif", datetime(2021, 1, 5, 10, 30)),  # no '.' or '_' after the A form
    ("scene_2021-03-22_MOD.A2021001.tif", datetime(2021, 3, 22, 10, 30)),  # a calendar date first
    # Eight digits that begin a longer number give their date (with a note on the paths that list folders).
    ("x_20231001201172.tif", datetime(2023, 10, 1, 10, 30)),
])
def test_extract_date_from_filename(name, expected):
    got = extract_date_from_filename(name)
    assert got == expected
    if got is not None:
        assert got.tzinfo is None


@pytest.mark.parametrize("name, reason", [
    ("a_D20241312_b", "'20241312' in the file name 'a_D20241312_b' is no date: a year has the months 01 to 12, not 13"),
    ("x_12345678.tif", "a year has the months 01 to 12, not 56"),
    ("2024-02-30.tif", "month 02 of 2024 has the days 01 to 29, not 30"),
    ("a_D20240112T250000_b", "25:00:00 is no time of day (the hour 24 is only 24:00:00, the end of a day)"),
    ("x_20241305T0930.tif", "not 13"),
    ("x_2024-01-05T23:60.tif", "the minutes 00 to 59 and a minute the seconds 00 to 59, not 60:00"),
    ("x_20240230T120000.tif", "month 02 of 2024 has the days 01 to 29, not 30"),
    # The hour 24 is only the end of a day.
    ("x_20240105T240100.tif", "the date-time '20240105T240100' in the file name 'x_20240105T240100.tif' is no date and "
                              "time: 24:01:00 is no time of day (the hour 24 is only 24:00:00, the end of a day)"),
    ("x_2024-01-05T24:00:30.tif", "24:00:30 is no time of day"),
    ("a_D20240112T243000_b", "24:30:00 is no time of day"),
    ("x_2024-01-05T06:00+24:00.tif", "the zone offset '+24:00' in the file name 'x_2024-01-05T06:00+24:00.tif' is no "
                                     "offset from UTC: an offset has the hours 00 to 23 and the minutes 00 to 59"),
    ("x_2023-10-01T12:01:17.123+24:00.tif", "the zone offset '+24:00' in the file name "
                                            "'x_2023-10-01T12:01:17.123+24:00.tif' is no offset from UTC"),
    ("x_0001-01-01T00:30+01:00.tif", "it lies outside the years 0001 to 9999 in UTC"),
    # Day numbers a year does not have are refused, not dated by a later form.
    ("MOD13Q1.A2021000.h08v05.061.2021017203413.tif", "'A2021000' in the file name 'MOD13Q1.A2021000.h08v05.061."
                                                      "2021017203413.tif' is no date: 2021 has the days 001 to 365, not 000"),
    ("MOD13Q1.A2021366.h08v05.tif", "2021 has the days 001 to 365, not 366"),
    ("MOD13Q1.A2020367.h08v05.tif", "2020 has the days 001 to 366, not 367"),
    ("OR_ABI-L2-CMIPC-M6C13_G16_s20233661201172_e.tif", "'s20233661201172' in the file name"),
    ("OR_ABI-L2-CMIPC-M6C13_G16_s20231002401172_e.tif", "24:01:17 is no time of day"),
    ("x_20210980123.tif", "the date '20210980' (the first eight digits of the number 20210980123) in the file name "
                          "'x_20210980123.tif' is no date: month 09 of 2021 has the days 01 to 30, not 80"),
])
def test_extract_date_invalid_digits_raise(name, reason):
    # a matching pattern with an impossible date is an error in one line of our own; no later pattern is tried
    with pytest.raises(ValueError) as e:
        extract_date_from_filename(name)
    text = str(e.value)
    assert reason in text and "\n" not in text and "does not match format" not in text, text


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
