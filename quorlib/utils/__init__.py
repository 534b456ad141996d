"""Small utilities: dates and normalised time, byte compression."""
