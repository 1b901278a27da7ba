#!/usr/bin/perl
# Lists the settings the programs read, found in their sources: the keys of configuration,
# registry and FIX settings files, the registry's sections and the environment variables.
# A name counts when it reaches a reader's key argument, whatever its case: as a text, a constant,
# a cell of an array of keys or the key field of a table's rows, handed to a reader or to a
# wrapper (a function or lambda that hands one of its parameters on to a reader as the key).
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

# The rows of a brace-initialised array: `NAME[...] = {...}` in text, each row's top-level cells.
sub array_rows {
    my ($text, $name) = @_;
    my @rows;
    while ($text =~ /\b\Q$name\E\s*\[[^\]]*\]\s*=\s*\{/g) {
        push @rows, split_top(group_at($text, pos($text) - 1) // '');
    }
    return @rows;
}
# The texts of field in the rows of the file's arrays of a structure that has that field: an
# unnamed structure declared with its array, or a named one with arrays of its type.
sub field_texts {
    my ($text, $field) = @_;
    my @texts;
    while ($text =~ /\bstruct\s*(\w*)\s*\{([^{}]*)\}\s*/g) {
        my ($type, $fields, $after) = ($1, $2, pos $text);
        my @fields = grep { /\S/ } split /;/, $fields;
        my ($index) = grep { $fields[$_] =~ /\b\Q$field\E\s*(?:\[[^\]]*\])?\s*$/ } 0 .. $#fields;
        next unless defined $index;
        my @arrays;
        push @arrays, $1 if substr($text, $after) =~ /^(\w+)\s*\[[^\]]*\]\s*=\s*\{/;
        if ($type ne '') {
            push @arrays, $1 while $text =~ /\b\Q$type\E\s+(\w+)\s*\[[^\]]*\]\s*=\s*\{/g;
        }
        for my $array (@arrays) {
            for my $row (array_rows($text, $array)) {
                next unless $row =~ /^\{/;
                my @cells = split_top(group_at($row, 0) // '');
                push @texts, $cells[$index] if $index < @cells;
            }
        }
    }
    return @texts;
}
# A key argument: a text, a constant bound to one, a cell of an array of keys (`keys[i]`) or the
# key field of a table's rows (`row.key`).
sub key_argument {
    my ($argument, $how, $file) = @_;
    my $text = literal($argument);
    if (defined $text) { found($text, $how, $file); return }
    if ($argument =~ /^([A-Za-z_]\w*)$/ && defined $constants{$1}) { found($constants{$1}, "$how via $1", $file); return }
    if ($argument =~ /^([A-Za-z_]\w*)\s*\[[^\]]*\]$/) {
        key_argument($_, "$how, array $1", $file) for array_rows($code{$file}, $1);
        return;
    }
    if ($argument =~ /^[A-Za-z_]\w*\s*(?:\.|->)\s*([A-Za-z_]\w*)$/) {
        key_argument($_, "$how, table field $1", $file) for field_texts($code{$file}, $1);
    }
}

# Readers and the argument that names the key (0-based): the configuration and registry readers,
# the environment and the FIX engine's dictionary accessors.
my %readers = (
    get_config_string_parameter => 1, get_config_int_parameter => 1,
    get_config_string_parameter_from_string => 1, get_config_int_parameter_from_string => 1,
    get_section_contents_into_string => 1, getenv => 0,
    has => 0, getString => 0, getInt => 0, getBool => 0,
);
# Wrappers: functions and lambdas that hand one of their parameters to a reader as its key, found
# below; each counts in its own file and in the files that include its header.
my %wrappers;   # file => { name => index }

my $keywords = qr/^(?:if|for|while|switch|return|sizeof|catch|decltype|static_assert|alignof|defined)$/;
# Function and lambda definitions of a text: [name, [parameter names], body].
sub definitions {
    my ($text) = @_;
    my @definitions;
    while ($text =~ /(?:\b([A-Za-z_]\w*)\s*=\s*\[[^\]]*\]\s*|\b([A-Za-z_]\w*)\s*)\(/g) {
        my ($name, $open) = ($1 // $2, pos($text) - 1);
        next if $name =~ $keywords;
        my $parameters = group_at($text, $open);
        next unless defined $parameters;
        my $rest = substr($text, $open + length($parameters) + 2, 200);
        next unless $rest =~ /^\s*(?:(?:const|noexcept|mutable|override|final)\s*)*(?:->\s*[\w:<>*&\s]+?)?\s*\{/;
        my $brace = $open + length($parameters) + 2 + $+[0] - 1;
        my $body = group_at($text, $brace);
        next unless defined $body;
        my @names = map { /([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*$/ ? $1 : '' }
                    map { (my $p = $_) =~ s/=.*//s; $p } split_top($parameters);
        push @definitions, [$name, \@names, $body];
    }
    return @definitions;
}
# The calls of readers in text: [reader, key argument].
sub reader_calls {
    my ($text, $known) = @_;
    my $names = join '|', map { quotemeta } sort keys %$known;
    my @calls;
    while ($text =~ /\b($names)\s*(?=\()/g) {
        my ($reader, $at) = ($1, pos $text);
        my $arguments = group_at($text, $at);
        next unless defined $arguments;
        my @arguments = split_top($arguments);
        my $index = $known->{$reader};
        push @calls, [$reader, $arguments[$index]] if $index < @arguments;
    }
    return @calls;
}
# The readers of a file: the common ones, its own wrappers and those of the headers it includes.
sub readers_of {
    my ($file) = @_;
    my %known = %readers;
    for my $other (keys %wrappers) {
        (my $header = $other) =~ s{^.*/|\.(?:cpp|h)$}{}g;
        next unless $other eq $file || $code{$file} =~ /#\s*include\s*"(?:[^"]*\/)?\Q$header\E\.h"/;
        %known = (%known, %{ $wrappers{$other} });
    }
    return \%known;
}

my %definitions = map { $_ => [definitions($code{$_})] } @sources;
for (my $more = 1; $more;) {
    $more = 0;
    for my $file (@sources) {
        my $known = readers_of($file);
        for my $definition (@{ $definitions{$file} }) {
            my ($name, $parameters, $body) = @$definition;
            next if exists $known->{$name};
            for my $call (reader_calls($body, $known)) {
                my ($argument) = $call->[1] =~ /^([A-Za-z_]\w*)(?:\s*\.\s*(?:c_str|data)\s*\(\s*\))?$/ or next;
                my ($index) = grep { $parameters->[$_] eq $argument } 0 .. $#$parameters;
                next unless defined $index;
                $wrappers{$file}{$name} = $index;
                $more = 1;
                last;
            }
        }
    }
}

my %reader_file;
for my $file (@sources) {
    my $known = readers_of($file);
    for my $call (reader_calls($code{$file}, $known)) {
        $reader_file{$file} = 1;
        key_argument($call->[1], $call->[0], $file);
    }
}

# Per-logger keys: the logger's name in upper case before a suffix.
for my $file (sort keys %reader_file) {
    while ($code{$file} =~ /"%s(_[A-Z][A-Z0-9_]*)"/g) { found("<THREAD>$1", 'per-logger key', $file) }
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
