.pragma library
// The logic's colour names as this desktop shows them.
var table = {
    "blue": "#0a84ff", "orange": "#ff9500", "green": "#28a745", "red": "#e0372c",
    "primary": "#1d1d1f", "secondary": "#6e6e73", "tertiary": "#a1a1a6", "separator": "#d2d2d7"
}
function of(name) { return table[name] || table.secondary }
