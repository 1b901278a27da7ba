#!/usr/bin/perl
# Compares the settings reference of config/README.md with the programs' sources: every key,
# registry section and environment variable that settings_in_sources.pl finds has a row of its
# own in the reference (its name in the first column of a table row; the thread log names that
# per-thread keys are made of need only be named), and every name in the first column of its
# tables is one the programs read.
#   check_settings_reference.pl [--reference FILE] SOURCE_ROOT [ENGINE_INCLUDE_DIR]
# FILE is the reference to check, config/README.md of SOURCE_ROOT by default.
use strict;
use warnings;

my $reference_file;
if (@ARGV >= 2 && $ARGV[0] eq '--reference') { (undef, $reference_file) = splice @ARGV, 0, 2 }
my ($root, $engine) = @ARGV;
die "usage: $0 [--reference FILE] SOURCE_ROOT [ENGINE_INCLUDE_DIR]\n" unless defined $root && -d $root;
$reference_file //= "$root/config/README.md";
(my $here = $0) =~ s{[^/]*$}{};
$here = './' if $here eq '';

# Fewer names than this means the source scan itself broke.
my $least_expected = 50;

my @command = ('perl', "${here}settings_in_sources.pl", $root);
push @command, $engine if defined $engine && $engine ne '';
open(my $scan, '-|', @command) or die "cannot run the source scan: $!\n";
my %read;
while (my $line = <$scan>) {
    chomp $line;
    my ($name, $how, $file) = split /\t/, $line;
    $read{$name} = "$how in $file";
}
close $scan or die "the source scan failed\n";

open(my $doc, '<', $reference_file) or die "cannot read $reference_file: $!\n";
my ($in_reference, @reference) = (0);
while (my $line = <$doc>) {
    if ($line =~ /^## /) { $in_reference = $line =~ /^## Settings reference\s*$/; next }
    push @reference, $line if $in_reference;
}
close $doc;
die "$reference_file has no section \"## Settings reference\"\n" unless @reference;

# Names anywhere in the section, and the names of the first column of its table rows (a
# registry section as its name in brackets).
my (%named, %rows);
for my $line (@reference) {
    $named{$1} = 1 while $line =~ /`([^`]+)`/g;
    next unless $line =~ /^\|/ && $line !~ /^\|\s*-/;
    my ($first) = $line =~ /^\|([^|]*)\|/;
    next if $first =~ /^\s*(key|variable)\s*$/;
    while ($first =~ /`([^`]+)`/g) {
        (my $name = $1) =~ s/^\[(.*)\]$/$1/;
        $rows{$name} = 1;
    }
}

my @failures;
push @failures, sprintf("the source scan found %d names, fewer than %d", scalar keys %read, $least_expected)
    if keys %read < $least_expected;
for my $name (sort keys %read) {
    if ($read{$name} =~ /^logger name /) {
        push @failures, "$name ($read{$name}) is not named in the settings reference" unless $named{$name};
        next;
    }
    push @failures, "$name ($read{$name}) has no row of its own in the settings reference" unless $rows{$name};
}
for my $name (sort keys %rows) {
    next if $name =~ /^\d+$/;   # registry sections of the markets, numbered
    push @failures, "$name is in the settings reference but no program reads it" unless $read{$name};
}

print "settings read by the programs (", scalar keys %read, "):\n";
printf "  %-40s %s\n", $_, $read{$_} for sort keys %read;
if (@failures) {
    STDOUT->flush;
    print STDERR "FAILED: $_\n" for @failures;
    exit 1;
}
print "OK: the settings reference has a row for each of them, and for no other key\n";
