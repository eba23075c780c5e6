# Turns one manual page source (man/NAME.SECTION.txt) into troff for the man
# macros. The source is plain text with a few marks, so the page reads well
# as it is and has one form to edit:
#
#   # NAME(SECTION) -- summary     first line: title, NAME section
#   ## HEADING                     a section (.SH)
#   ### Heading                    a subsection (.SS)
#   TERM                           a tagged paragraph (.TP): the line before
#   : text...                      one starting with ": "; the text runs on
#                                  to the next blank line
#   - text...                      a bullet item; the text runs on to the
#                                  next blank line or item
#       text                       four spaces: a literal block (.nf)
#   blank line                     ends a paragraph
#
# Inline: **bold** and `literal` (both bold, with - as a minus sign so the
# text can be copied into a shell, and kept on one line), *italic*. Backslashes and leading dots are escaped.
# @VERSION@ becomes the version.
#
# Variables (-v): version, date (YYYY-MM-DD), manual ("User Commands"...).
# Writes the page to standard output; a mark that is not closed stops the
# run with exit status 1 and the line number on standard error.

function fail(message) {
  printf "%s:%d: %s\n", FILENAME, current, message > "/dev/stderr"
  exit 1
}

# Escapes for troff: backslash as \e; in literal spans also - as \- and
# blanks as unbreakable ones, so a command or file name stays on one line.
function escape(text, literal,   out, i, c) {
  out = ""
  for (i = 1; i <= length(text); ++i) {
    c = substr(text, i, 1)
    if (c == "\\")
      out = out "\\e"
    else if (literal && c == "-")
      out = out "\\-"
    else if (literal && c == " ")
      out = out "\\ "
    else
      out = out c
  }
  return out
}

# The inline marks of one line of running text.
function inline(text,   out, i, j, mark, rest, inner) {
  gsub(/@VERSION@/, version, text)
  out = ""
  while (1) {
    i = 0
    for (j = 1; j <= length(text); ++j) {
      mark = substr(text, j, 1)
      if (mark == "`" || mark == "*") {
        i = j
        break
      }
    }
    if (i == 0)
      break
    out = out escape(substr(text, 1, i - 1), 0)
    if (substr(text, i, 2) == "**")
      mark = "**"
    rest = substr(text, i + length(mark))
    j = index(rest, mark)
    if (j <= 1)
      fail("'" mark "' is not closed")
    inner = substr(rest, 1, j - 1)
    if (mark == "`")
      out = out "\\fB" escape(inner, 1) "\\fR"
    else if (mark == "**")
      out = out "\\fB" escape(inner, 1) "\\fR"
    else
      out = out "\\fI" escape(inner, 0) "\\fR"
    text = substr(rest, j + length(mark))
  }
  out = out escape(text, 0)
  # A line that starts with a dot or a quote would be read as a request.
  if (out ~ /^[.']/)
    out = "\\&" out
  return out
}

function isBlank(n) { return n > count || line[n] ~ /^[ \t]*$/ }
function isLiteral(n) { return n <= count && line[n] ~ /^    / }
function isDefinition(n) { return n <= count && line[n] ~ /^: / }
function isItem(n) { return n <= count && line[n] ~ /^- / }
function isHeading(n) { return n <= count && line[n] ~ /^#/ }

# Running text from line n up to a blank line or a line that starts
# something else; returns the first line after it.
function text(n) {
  for (; n <= count && !isBlank(n) && !isHeading(n) && !isItem(n) && !isDefinition(n); ++n) {
    current = n
    sub(/^[ \t]+/, "", line[n])
    print inline(line[n])
  }
  return n
}

{ line[NR] = $0 }

END {
  count = NR
  current = 1
  if (line[1] !~ /^# [^ (]+\([0-9]\) -- /)
    fail("the first line must be '# NAME(SECTION) -- summary'")
  title = line[1]
  sub(/^# /, "", title)
  summary = title
  sub(/^[^ ]+ -- /, "", summary)
  sub(/ .*/, "", title)
  name = title
  sub(/\(.*/, "", name)
  section = title
  sub(/^[^(]*\(/, "", section)
  sub(/\)$/, "", section)

  print ".\\\" Made by the build from man/" name "." section ".txt; edit that file."
  printf ".TH \"%s\" \"%s\" \"%s\" \"Kestrel Helper %s\" \"%s\"\n", toupper(name), section, date,
         version, manual
  # Left-aligned and unhyphenated, so long paths and option names stay whole.
  print ".ad l"
  print ".nh"
  print ".SH NAME"
  print escape(name, 1) " \\- " inline(summary)

  paragraph = 0  # whether running text needs a .PP first
  body = 0       # whether the section has printed anything yet
  n = 2
  while (n <= count) {
    current = n
    if (isBlank(n)) {
      paragraph = body
      ++n
    } else if (line[n] ~ /^## /) {
      heading = line[n]
      sub(/^## /, "", heading)
      print ".SH \"" toupper(heading) "\""
      paragraph = 0
      body = 0
      ++n
    } else if (line[n] ~ /^### /) {
      heading = line[n]
      sub(/^### /, "", heading)
      print ".SS \"" heading "\""
      paragraph = 0
      body = 0
      ++n
    } else if (isLiteral(n)) {
      body = 1
      print ".PP"
      print ".RS 4"
      print ".nf"
      for (; isLiteral(n) || (isBlank(n) && isLiteral(n + 1)); ++n) {
        current = n
        literal = substr(line[n], 5)
        literal = escape(literal, 1)
        if (literal ~ /^[.']/)
          literal = "\\&" literal
        print literal
      }
      print ".fi"
      print ".RE"
      paragraph = 1
    } else if (isDefinition(n + 1)) {
      body = 1
      print ".TP"
      print inline(line[n])
      line[n + 1] = substr(line[n + 1], 3)
      n = text(n + 1)
      paragraph = 1
    } else if (isItem(n)) {
      body = 1
      print ".IP \\(bu 2"
      line[n] = substr(line[n], 3)
      n = text(n)
      # The paragraph after the last item starts at the left margin again.
      paragraph = 1
    } else if (isDefinition(n)) {
      fail("': ' with no term on the line before")
    } else {
      if (paragraph)
        print ".PP"
      body = 1
      n = text(n)
      paragraph = 0
    }
  }
}
