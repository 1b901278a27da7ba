#!/usr/bin/perl
# Compares the settings reference of config/README.md with the programs' sources: every key,
# registry section and environment variable that settings_in_sources.pl finds is named in the
# reference, and every key in the first column of its tables is one the programs read.
#   check_settings_reference.pl SOURCE_ROOT [ENGINE_INCLUDE_DIR]
use strict;
use warnings;

my ($root, $engine) = @ARGV;
die "usage: $0 SOURCE_ROOT [ENGINE_INCLUDE_DIR]\n" unless defined $root && -d $root;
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

open(my $doc, '<', "$root/config/README.md") or die "cannot read config/README.md: $!\n";
my ($in_reference, @reference) = (0);
while (my $line = <$doc>) {
    if ($line =~ /^## /) { $in_reference = $line =~ /^## Settings reference\s*$/; next }
    push @reference, $line if $in_reference;
}
close $doc;
die "config/README.md has no section \"## Settings reference\"\n" unless @reference;

my %named;
for my $line (@reference) { $named{$1} = 1 while $line =~ /`([^`]+)`/g }

my @failures;
push @failures, sprintf("the source scan found %d names, fewer than %d", scalar keys %read, $least_expected)
    if keys %read < $least_expected;
for my $name (sort keys %read) {
    next if $named{$name} || $named{"[$name]"};
    push @failures, "$name ($read{$name}) is not named in the settings reference";
}
for my $line (@reference) {
    next unless $line =~ /^\|/ && $line !~ /^\|\s*-/;
    my ($first) = $line =~ /^\|([^|]*)\|/;
    next if $first =~ /^\s*(key|variable)\s*$/;
    while ($first =~ /`([^`]+)`/g) {
        (my $key = $1) =~ s/^\[(.*)\]$/$1/;
        next if $key =~ /^\d+$/;   # registry sections of the markets, numbered
        push @failures, "$key is in the settings reference but no program reads it" unless $read{$key};
    }
}

print "settings read by the programs (", scalar keys %read, "):\n";
printf "  %-40s %s\n", $_, $read{$_} for sort keys %read;
if (@failures) {
    print STDERR "FAILED: $_\n" for @failures;
    exit 1;
}
print "OK: the settings reference names every one of them, and no other key\n";
