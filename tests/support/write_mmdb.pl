#!/usr/bin/perl
# Writes a small MaxMind DB file shaped like the DB-IP lite databases, for
# the geolocation tests.
#
#   write_mmdb.pl OUT country NETWORK=ISO:NAME ...
#   write_mmdb.pl OUT asn     NETWORK=NUMBER:ORGANISATION ...
#
# The tree is an IPv6 one with the IPv4 space aliased into it, as in the
# published files; reserved networks are kept so that documentation ranges
# (192.0.2.0/24, 203.0.113.0/24, 2001:db8::/32) can be used.
use strict;
use warnings;

use MaxMind::DB::Writer::Tree;

my ($out, $kind, @entries) = @ARGV;
die "usage: $0 OUT country|asn NETWORK=A:B ...\n" unless defined $kind && ($kind eq 'country' || $kind eq 'asn');

my %types = (
    country                        => 'map',
    iso_code                       => 'utf8_string',
    names                          => 'map',
    en                             => 'utf8_string',
    de                             => 'utf8_string',
    autonomous_system_number       => 'uint32',
    autonomous_system_organization => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => $kind eq 'country' ? 'DBIP-Country-Lite' : 'DBIP-ASN-Lite',
    languages                => ['en'],
    description              => { en => "test $kind database" },
    map_key_type_callback    => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4       => 1,
    remove_reserved_networks => 0,
);

for my $entry (@entries) {
    my ($network, $a, $b) = $entry =~ /^([^=]+)=([^:]*):(.*)$/s
        or die "bad entry: $entry\n";
    my $record;
    if ($kind eq 'country') {
        $record = { country => { iso_code => $a, names => { en => $b, de => "$b (de)" } } };
    } else {
        $record = { autonomous_system_number => $a + 0, autonomous_system_organization => $b };
    }
    $tree->insert_network($network, $record);
}

open(my $fh, '>:raw', $out) or die "open $out: $!\n";
$tree->write_tree($fh);
close($fh) or die "close $out: $!\n";
