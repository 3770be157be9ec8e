#!/usr/bin/perl
# Writes the MaxMind DB file of the reader tests with Debian's MaxMind::DB::Writer.
# Usage: mmdb_writer.pl OUTPUT IP_VERSION RECORD_SIZE
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($output, $ip_version, $record_size) = @ARGV;
my %types = (
    country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',
    ja => 'utf8_string', n16 => 'uint16', n32 => 'uint32', n64 => 'uint64', n128 => 'uint128',
    dbl => 'double', flag => 'boolean', list => ['array', 'uint32'],
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => $ip_version, record_size => $record_size, database_type => 'Velquar-Test',
    languages => ['en'], description => {en => 'Velquar reader test'},
    map_key_type_callback => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4 => ($ip_version == 6 ? 1 : 0), remove_reserved_networks => 0,
);
$tree->insert_network('81.2.69.0/24', {
    country => {iso_code => 'GB', names => {en => 'United Kingdom', ja => "\x{30a4}\x{30ae}\x{30ea}\x{30b9}"}},
    n16 => 65535, n32 => 4294967295, n64 => '9007199254740993',
    n128 => '18446744073709551621', dbl => 1.5, flag => 1, list => [1, 2, 3],
});
$tree->insert_network('81.2.70.0/24', {
    n32 => 2147483648, n64 => '18446744073709551557',
    n128 => '340282366920938463463374607431768211453',
});
$tree->insert_network('2.125.160.216/29', {country => {iso_code => 'DE'}, flag => 0});
$tree->insert_network('203.0.113.0/24', {country => {iso_code => 'ZZ'}});
if ($ip_version == 6) {
    $tree->insert_network('2001:db8::/32', {country => {iso_code => 'JP'}, n16 => 7});
    $tree->insert_network('2a02:ff00::/24', {country => {iso_code => 'FR'}});
}
open my $fh, '>:raw', $output or die "$output: $!";
$tree->write_tree($fh);
close $fh or die "$output: $!";
