#!/usr/bin/perl
# Lists the settings the programs read, found in their sources: the keys of configuration,
# registry and FIX settings files, the registry's sections and the environment variables.
# One line per name: NAME<TAB>how it was found<TAB>file. A per-logger key comes as
# <THREAD>_SUFFIX, and every logger name (upper case) as a line of its own.
#   settings_in_sources.pl SOURCE_ROOT [ENGINE_INCLUDE_DIR]
use strict;
use warnings;

my ($root, $engine) = @ARGV;
die "usage: $0 SOURCE_ROOT [ENGINE_INCLUDE_DIR]\n" unless defined $root && -d $root;

sub files_under {
    my ($dir) = @_;
    my @found;
    opendir(my $handle, $dir) or die "cannot list $dir: $!\n";
    for my $entry (sort readdir $handle) {
        next if $entry =~ /^\./;
        my $path = "$dir/$entry";
        if (-d $path) { push @found, files_under($path) }
        elsif ($entry =~ /\.(cpp|h)$/) { push @found, $path }
    }
    closedir $handle;
    return @found;
}

sub slurp {
    my ($path) = @_;
    open(my $handle, '<', $path) or die "cannot read $path: $!\n";
    local $/;
    my $text = <$handle>;
    close $handle;
    return $text;
}

my $string = qr/"(?:[^"\\\n]|\\.)*"/;
# Comments out, strings kept.
sub code_of {
    my ($text) = @_;
    $text =~ s{($string|'(?:[^'\\\n]|\\.)*')|//[^\n]*|/\*.*?\*/}{defined $1 ? $1 : ' '}gse;
    return $text;
}
# The text of a balanced parenthesised or braced group starting at the opening character.
sub group_at {
    my ($text, $at) = @_;
    my ($depth, $i) = (0, $at);
    while ($i < length $text) {
        my $c = substr($text, $i, 1);
        if ($c eq '"') {
            my $rest = substr($text, $i);
            $rest =~ /^($string)/ or return undef;
            $i += length $1;
            next;
        }
        $depth++ if $c eq '(' || $c eq '{';
        $depth-- if $c eq ')' || $c eq '}';
        return substr($text, $at + 1, $i - $at - 1) if $depth == 0;
        $i++;
    }
    return undef;
}
# Top-level comma-separated parts of an argument or initializer list.
sub split_top {
    my ($text) = @_;
    my @parts;
    my ($depth, $part) = (0, '');
    while ($text =~ /\G($string|[(){}\[\]]|,|[^"(){}\[\],]+)/gc) {
        my $token = $1;
        $depth++ if $token =~ /^[({\[]$/;
        $depth-- if $token =~ /^[)}\]]$/;
        if ($token eq ',' && $depth == 0) { push @parts, $part; $part = ''; next }
        $part .= $token;
    }
    push @parts, $part;
    s/^\s+|\s+$//g for @parts;
    return @parts;
}
sub literal { my ($text) = @_; return $text =~ /^"([^"\\]*)"$/ ? $1 : undef }

my @sources = map { files_under("$root/$_") } qw(zem zem_agent vesk library);
my %code = map { $_ => code_of(slurp($_)) } @sources;

# Names bound to a text: constexpr const char *X = "..."; const char X[] = "...".
my %constants;
my @definition_files = @sources;
push @definition_files, glob("$engine/quickfix/*.h") if defined $engine && -d "$engine/quickfix";
for my $file (@definition_files) {
    my $text = $code{$file} // code_of(slurp($file));
    while ($text =~ /\b([A-Za-z_]\w*)\s*(?:\[\s*\])?\s*=\s*($string)\s*;/g) {
        my ($name, $value) = ($1, literal($2));
        $constants{$name} //= $value if defined $value;
    }
}

my %found;
sub found {
    my ($name, $how, $file) = @_;
    return unless defined $name && $name =~ /^[A-Za-z<][A-Za-z0-9_<>]*$/;
    $file =~ s{^\Q$root\E/}{};
    $found{$name} //= "$how\t$file";
}
# A key argument: a text, a constant bound to one, or an expression the tables below cover.
sub key_argument {
    my ($argument, $how, $file) = @_;
    my $text = literal($argument);
    if (defined $text) { found($text, $how, $file); return }
    if ($argument =~ /^([A-Za-z_]\w*)$/ && defined $constants{$1}) { found($constants{$1}, "$how via $1", $file) }
}

# Readers and the argument that names the key (0-based).
my %readers = (
    get_config_string_parameter => 1, get_config_int_parameter => 1,
    get_config_string_parameter_from_string => 1, get_config_int_parameter_from_string => 1,
    get_section_contents_into_string => 1, getenv => 0,
    has => 0, getString => 0, getInt => 0, getBool => 0, settingOrEmpty => 1,
);
my $reader_names = join '|', sort keys %readers;
my %reader_file;

for my $file (@sources) {
    my $text = $code{$file};
    while ($text =~ /\b($reader_names)\s*(?=\()/g) {
        my ($reader, $at) = ($1, pos $text);
        my $arguments = group_at($text, $at);
        next unless defined $arguments;
        my @arguments = split_top($arguments);
        my $index = $readers{$reader};
        next unless $index < @arguments;
        my $argument = $arguments[$index];
        # The engine's dictionary accessors count only with a named setting.
        next if $reader =~ /^(has|getString|getInt|getBool)$/ && $argument !~ /^[A-Z][A-Z0-9_]*$/;
        $reader_file{$file} = 1;
        key_argument($argument, $reader, $file);
    }
}

for my $file (sort keys %reader_file) {
    my $text = $code{$file};
    # Key-shaped texts handed on as arguments, initial values or table cells, outside log and
    # print calls: keys that reach the readers through wrappers.
    my $quiet = $text;
    $quiet =~ s/\b(?:KI_LOG|VESK_LOG|printf|fprintf|snprintf|PrintText|Format)\s*\((?:$string|[^;"])*\)\s*;/;/g;
    while ($quiet =~ /[(,{=]\s*"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"/g) { found($1, 'key-shaped text', $file) }
    # Tables of keys: arrays named ..keys, and rows of a structure with a field named key.
    while ($text =~ /\b\w*keys\s*\[[^\]]*\]\s*=\s*\{/gi) {
        my $body = group_at($text, pos($text) - 1);
        key_argument($_, 'table of keys', $file) for split_top($body // '');
    }
    while ($text =~ /\bstruct\s*\{([^{}]*)\}\s*\w+\s*\[[^\]]*\]\s*=\s*\{/g) {
        my ($fields, $start) = ($1, pos($text) - 1);
        my @fields = grep { /\S/ } split /;/, $fields;
        my ($key_index) = grep { $fields[$_] =~ /\bkey\s*$/ } 0 .. $#fields;
        next unless defined $key_index;
        my $body = group_at($text, $start) // '';
        for my $row (split_top($body)) {
            next unless $row =~ /^\{/;
            my @cells = split_top(group_at($row, 0) // '');
            key_argument($cells[$key_index], 'table row', $file) if $key_index < @cells;
        }
    }
    # Per-logger keys: the logger's name in upper case before a suffix.
    while ($text =~ /"%s(_[A-Z][A-Z0-9_]*)"/g) { found("<THREAD>$1", 'per-logger key', $file) }
}

for my $file (@sources) {
    my $text = $code{$file};
    # The time zone, loaded from TZ by the C library.
    found('TZ', 'tzset', $file) if $text =~ /\btzset\s*\(\s*\)/;
    # Keys compared by name in the console's own line readers.
    while ($text =~ /\bSameText\s*\(\s*[^,;]*key[^,;]*,\s*($string)\s*\)/gi) {
        found(literal($1), 'line key', $file);
    }
    # The logger names that per-logger keys are built from.
    while ($text =~ /\b\w*logger_names\s*\[[^\]]*\]\s*=\s*\{/g) {
        my $body = group_at($text, pos($text) - 1) // '';
        for my $cell (split_top($body)) {
            my $name = literal($cell);
            found(uc $name, 'logger name', $file) if defined $name;
        }
    }
}

print "$_\t$found{$_}\n" for sort keys %found;
